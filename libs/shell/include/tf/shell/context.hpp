#pragma once
// The generated context: everything the shell is built from, fixed when the program is built. The
// application describes itself (identity, windows, icon, grants, content); the shell adds its own
// scripts.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tf/result.hpp"
#include "tf/shell/acl.hpp"
#include "tf/shell/assets.hpp"

namespace tf::shell {

struct WindowConfig {
  std::string label = "main";
  bool create = true;
  std::string url = "index.html";  // relative: served from the embedded content
  std::string title;
  int width = 800;
  int height = 600;
  int min_width = 0;
  int min_height = 0;
  bool center = false;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool fullscreen = false;
  bool maximized = false;
  bool focus = true;
  bool transparent = false;
  bool visible = true;
  bool decorations = true;
  bool always_on_top = false;
  bool skip_taskbar = false;
  bool drag_drop_enabled = true;
  bool javascript_disabled = false;
  bool zoom_hotkeys_enabled = false;
};

struct ShellConfig {
  std::string product_name;
  std::string version;
  std::string identifier;  // reverse-DNS application id
  std::vector<WindowConfig> windows;
  bool global_api_injected = true;  // the global script API goes into every top-level page
  std::vector<std::string> bundle_icons;
};

struct SemanticVersion {
  unsigned major = 0, minor = 0, patch = 0;
  bool operator==(const SemanticVersion&) const = default;
};
std::optional<SemanticVersion> parse_semantic_version(std::string_view text);

struct PackageInfo {
  std::string name;
  SemanticVersion version;
  std::string authors;
  std::string description;
  std::string crate_name;  // the package name
};

// An RGBA image, rows top to bottom, four 8-bit channels per pixel. `rgba` refers either to
// constant data or to pixels that `owner` keeps alive; copies share the pixels.
struct Icon {
  std::span<const std::uint8_t> rgba;
  unsigned width = 0;
  unsigned height = 0;
  std::shared_ptr<const void> owner;
};

struct GeneratedContext {
  ShellConfig config;
  EmbeddedAssets assets;
  // Handed to the windows made at start-up and released once they have it.
  Icon default_window_icon;
  std::optional<Icon> app_icon;
  PackageInfo package_info;
  Authority authority;
  std::vector<std::string> global_scripts;  // the shell's API, then the start-at-login and settings-store scripts
};

// What the application hands the shell.
struct AppDescription {
  ShellConfig config;
  PackageInfo package_info;
  Icon default_window_icon;
  std::optional<Icon> app_icon;
  Authority authority;  // refuses everything unless the application grants
  EmbeddedAssets assets;
};

// Assembles the context from the application's description and the shell's own scripts.
GeneratedContext build_generated_context(AppDescription app);

// Builds the context on a thread of its own with an 8 MiB stack and waits for it; `describe` runs
// on that thread, and an exception it throws counts as a failed build.
struct ContextThreadError {
  enum class Kind { thread_not_started, build_failed } kind;
  std::string message;  // the system error for thread_not_started
};
Result<GeneratedContext, ContextThreadError> build_context_on_thread(std::function<AppDescription()> describe);
inline constexpr std::size_t context_thread_stack_size = 8u << 20;

}  // namespace tf::shell
