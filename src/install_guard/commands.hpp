#pragma once
// The duplicate-copy commands of the cockpit page and the scan started by the setup hook.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "main/command_table.hpp"

namespace tallowfinch {
class AppHandle;
}

namespace install_guard {

tallowfinch::Reply list_duplicate_copies_cmd(const tallowfinch::Managed& m);
tallowfinch::Reply trash_duplicate_copy_cmd(const tallowfinch::Managed& m, std::string path);
tallowfinch::Reply dismiss_duplicate_notice_cmd(const tallowfinch::Managed& m);

// Starts the scan on its own thread when the install checks are not skipped and the running
// bundle lives in an Applications folder; returns at once. When the scan ends it logs the count,
// replaces the list and offers the banner to window "main".
void scan_duplicates_in_background(tallowfinch::AppHandle& app, const std::optional<std::filesystem::path>& running_bundle);

// The page-load hook's part: offers the banner to the window's page.
void inject_duplicate_banner(tallowfinch::AppHandle& app, std::string_view window);

}  // namespace install_guard
