#pragma once
// What the application hands the web-view shell: its identity (names, version, identifier, the
// window, the icon), its grants (which page may invoke which command) and its embedded page.

#include <string>
#include <string_view>
#include <vector>

#include "tf/shell/acl.hpp"
#include "tf/shell/assets.hpp"
#include "tf/shell/context.hpp"

namespace tallowfinch::app {

// The two loopback origins besides the application's own content: the onboarding page's peer and
// the cockpit page, which may only use the duplicate-copy commands.
inline constexpr std::string_view kOnboardingPeerOrigin = "http://127.0.0.1:8899/*";
inline constexpr std::string_view kCockpitOrigin = "http://127.0.0.1:8901/*";

// The 28 application commands, in key order; each has a row in command_rows(ctx).
const std::vector<std::string>& application_commands();
// The three duplicate-copy commands, the only ones the cockpit origin may invoke.
bool is_duplicate_copy_command(std::string_view name);
// The shell's built-in command keys granted to the own content and the onboarding peer
// ("plugin:window|title", ...).
const std::vector<std::string>& granted_builtin_commands();

// Every grant of the lists above, window "main". A built-in origin that does not compile is a
// defect of the program: std::logic_error.
tf::shell::Authority build_authority();

// The content of ui/, compressed and compiled in at build time.
tf::shell::EmbeddedAssets embedded_ui_assets();

// The application as the shell is built from it, with the given content. Throws std::logic_error
// on a defect of the built-in values.
tf::shell::AppDescription describe_application(tf::shell::EmbeddedAssets assets);
// The same with the embedded page.
tf::shell::AppDescription describe_application();

}  // namespace tallowfinch::app
