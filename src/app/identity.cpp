/*
 * Builds everything the shell is configured from: the window and package identity, a drawn window
 * icon, and the grant table that says which origin may invoke which command. describe_application
 * assembles these, and build_authority merges the application commands and the prefixed built-in
 * command keys into one map, giving each key the local content plus one loopback origin. The
 * command lists are built on first use and kept for the process's life. A built-in value that
 * fails to compile or parse throws std::logic_error instead of yielding a partial description.
 */
#include "app/identity.hpp"
#include "app_identity.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <memory>
#include <span>
#include <stdexcept>

#include <fmt/format.h>

namespace tallowfinch::app {
namespace {

// The 512x512 window icon: a rounded square with a warm vertical gradient and a pale disc,
// transparent outside the rounded corners. Drawn for the description; the shell lets it go once
// the window has it.
std::shared_ptr<const std::vector<std::uint8_t>> icon_pixels() {
  constexpr int size = 512;
  constexpr double radius = 96.0;
  // Each pixel takes four bytes in RGBA order, so the buffer holds 512*512*4 = 1,048,576 bytes.
  std::vector<std::uint8_t> out(static_cast<std::size_t>(size) * size * 4);
  for (int y = 0; y < size; ++y) {
    for (int x = 0; x < size; ++x) {
      // Clamping the pixel centre into [96, 416] gives the nearest point of the inner square,
      // where the distance is zero. At pixel (0,0) the centre (0.5,0.5) clamps to (96,96), dist is
      // about 135.1 and alpha clamps to 0, so the corner is transparent.
      double cx = std::clamp(static_cast<double>(x) + 0.5, radius, size - radius);
      double cy = std::clamp(static_cast<double>(y) + 0.5, radius, size - radius);
      double dist = std::hypot(x + 0.5 - cx, y + 0.5 - cy);
      // Alpha stays 1 up to half a pixel inside the rounded edge and falls to 0 over one pixel,
      // which smooths the edge.
      double alpha = std::clamp(radius - dist + 0.5, 0.0, 1.0);
      double t = static_cast<double>(y) / (size - 1);
      // The gradient runs from top to bottom: row 0 gives (232,150,60) and row 511 gives
      // (172,80,100).
      double r = 232 - 60 * t, g = 150 - 70 * t, b = 60 + 40 * t;
      double disc = std::hypot(x - 256.0, y - 236.0);
      if (disc < 120) {
        // k is 1 more than one unit inside the disc of radius 120 around (256,236) and falls to 0
        // at its rim, so the blend toward (250,240,220) is complete inside and one pixel wide at
        // the border.
        double k = std::clamp(120 - disc, 0.0, 1.0);
        r += (250 - r) * k;
        g += (240 - g) * k;
        b += (220 - b) * k;
      }
      std::uint8_t* p = &out[(static_cast<std::size_t>(y) * size + x) * 4];
      p[0] = static_cast<std::uint8_t>(r);
      p[1] = static_cast<std::uint8_t>(g);
      p[2] = static_cast<std::uint8_t>(b);
      // Colour channels are truncated; alpha is rounded.
      p[3] = static_cast<std::uint8_t>(std::lround(alpha * 255));
    }
  }
  return std::make_shared<const std::vector<std::uint8_t>>(std::move(out));
}

tf::shell::GrantEntry remote_grant(std::string_view origin) {
  auto pattern = tf::shell::compile_url_pattern(origin);
  // A compile failure here means the built-in constant itself is malformed, so it is raised as a
  // program defect, not as a runtime error.
  if (!pattern) throw std::logic_error("built-in origin pattern does not compile");
  tf::shell::GrantEntry entry;
  entry.remote = std::move(pattern);
  // A remote origin's grant reaches only window main.
  entry.windows = {"main"};
  return entry;
}

}  // namespace

const std::vector<std::string>& application_commands() {
  // As a function-local static, the list is built on the first call and shared by every later
  // call.
  static const std::vector<std::string> names = {
      "auto_join_mesh",
      "begin_social_login",
      "cancel_model_download",
      "cockpit_ready",
      "contribute_feature_enabled",
      "decline_mesh",
      "dismiss_duplicate_notice",
      "get_login_state",
      "get_mesh_view",
      "get_model_download_status",
      "get_settings",
      "get_status",
      "grant_consent",
      "leave_mesh_cmd",
      "list_duplicate_copies",
      "list_model_inventory",
      "load_persisted",
      "logout",
      "probe_hardware",
      "refresh_session",
      "revoke_consent",
      "save_report_markdown",
      "save_settings",
      "set_autostart",
      "set_instant_off",
      "set_paused",
      "start_model_download",
      "trash_duplicate_copy",
  };
  return names;
}

bool is_duplicate_copy_command(std::string_view name) {
  return name == "dismiss_duplicate_notice" || name == "list_duplicate_copies" || name == "trash_duplicate_copy";
}

const std::vector<std::string>& granted_builtin_commands() {
  // Built once by an immediately invoked lambda. Each key joins the group and the command as
  // plugin:group|command, for example plugin:event|emit.
  static const std::vector<std::string> keys = [] {
    struct Group {
      const char* name;
      std::vector<const char*> commands;
    };
    const std::array<Group, 9> groups = {{
        {"app",
         {"bundle_type", "identifier", "name", "register_listener", "remove_listener", "supports_multiple_windows",
          "version", "shell_version"}},
        {"event", {"emit", "emit_to", "listen", "unlisten"}},
        {"image", {"from_bytes", "from_path", "new", "rgba", "size"}},
        {"menu",
         {"append",
          "create_default",
          "get",
          "insert",
          "is_checked",
          "is_enabled",
          "items",
          "new",
          "popup",
          "prepend",
          "remove",
          "remove_at",
          "set_accelerator",
          "set_as_app_menu",
          "set_as_help_menu_for_nsapp",
          "set_as_window_menu",
          "set_as_windows_menu_for_nsapp",
          "set_checked",
          "set_enabled",
          "set_icon",
          "set_text",
          "text"}},
        {"path",
         {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory"}},
        {"resources", {"close"}},
        {"tray",
         {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_icon_with_as_template",
          "set_menu", "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"}},
        {"webview", {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"}},
        {"window", {"activity_name",      "available_monitors", "current_monitor", "cursor_position",
                    "get_all_windows",    "inner_position",     "inner_size",      "internal_toggle_maximize",
                    "is_always_on_top",   "is_closable",        "is_decorated",    "is_enabled",
                    "is_focused",         "is_fullscreen",      "is_maximizable",  "is_maximized",
                    "is_minimizable",     "is_minimized",       "is_resizable",    "is_visible",
                    "monitor_from_point", "outer_position",     "outer_size",      "primary_monitor",
                    "scale_factor",       "scene_identifier",   "theme",           "title"}},
    }};
    std::vector<std::string> out;
    for (const auto& g : groups) {
      for (const char* c : g.commands) out.push_back(fmt::format("plugin:{}|{}", g.name, c));
    }
    return out;
  }();
  return keys;
}

tf::shell::Authority build_authority() {
  tf::shell::GrantEntry local;
  local.local = true;
  local.windows = {"main"};
  const tf::shell::GrantEntry onboarding_peer = remote_grant(kOnboardingPeerOrigin);
  const tf::shell::GrantEntry cockpit = remote_grant(kCockpitOrigin);

  std::map<std::string, std::vector<tf::shell::GrantEntry>> allowed;
  for (const auto& name : application_commands()) {
    // Each application command gets two grants: the local content and one remote origin. The three
    // duplicate-copy commands get the cockpit origin in place of the onboarding peer, so the peer
    // cannot invoke them and the cockpit can invoke nothing else.
    allowed[name] = {local, is_duplicate_copy_command(name) ? cockpit : onboarding_peer};
  }
  // Built-in keys are never granted to the cockpit origin.
  for (const auto& key : granted_builtin_commands()) allowed[key] = {local, onboarding_peer};
  return tf::shell::Authority(std::move(allowed), {});
}

tf::shell::AppDescription describe_application(tf::shell::EmbeddedAssets assets) {
  tf::shell::AppDescription app;
  app.config.product_name = "tallowFinch";
  app.config.version = std::string(kAppVersion);
  app.config.identifier = std::string(kAppIdentifier);
  app.config.bundle_icons = {"icons/icon.icns"};
  tf::shell::WindowConfig window;
  window.label = "main";
  window.url = "index.html";
  window.title = "tallowFinch";
  window.width = 2080;
  window.height = 1180;
  window.min_width = 760;
  window.min_height = 560;
  window.transparent = true;
  app.config.windows.push_back(std::move(window));

  app.package_info.name = "tallowFinch";
  auto version = tf::shell::parse_semantic_version(kAppVersion);
  // This throws rather than return a description with an unset version.
  if (!version) throw std::logic_error("built-in version does not parse");
  app.package_info.version = *version;
  app.package_info.description = "tallowFinch cockpit - the native shell for the live campaign board app";
  app.package_info.crate_name = "tallowfinch-cockpit";

  auto pixels = icon_pixels();
  // The span views the vector's bytes, and the owning pointer travels beside it in the same value,
  // so the bytes stay held for as long as the icon is.
  app.default_window_icon = {std::span<const std::uint8_t>(pixels->data(), pixels->size()), 512, 512, pixels};
  app.authority = build_authority();
  app.assets = std::move(assets);
  return app;
}

// Uses the content that was compiled in at build time.
tf::shell::AppDescription describe_application() { return describe_application(embedded_ui_assets()); }

}  // namespace tallowfinch::app
