#pragma once
// Script texts the shell puts into pages.

#include <string_view>

namespace tf::shell::scripts {

// Runs in the page's own world: defines window.tfShell and its namespaces.
extern const std::string_view global_api;
// The two plug-ins' additions to window.tfShell.
extern const std::string_view autostart_api;
extern const std::string_view store_api;
// Runs in the bridge's isolated world of the top frame: carries invokes to the native side,
// stamped with the document's own location, and hands replies and events back to the page.
extern const std::string_view bridge;

// Names shared by the scripts and the native side.
inline constexpr const char* bridge_world = "tf-bridge";
inline constexpr const char* bridge_handler = "tfBridge";

}  // namespace tf::shell::scripts
