#pragma once
// The duplicate-copy commands of the cockpit page and the scan started by the setup hook.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/command_table.hpp"
#include "install_guard/errors.hpp"

namespace tallowfinch::core {
class AppHandle;
}

namespace tallowfinch::install_guard {

tallowfinch::core::ReplyOr<GuardError> list_duplicate_copies_cmd();
tallowfinch::core::ReplyOr<GuardError> trash_duplicate_copy_cmd(std::string path);
tallowfinch::core::Reply dismiss_duplicate_notice_cmd();

// Starts the scan on its own thread when the install checks are not skipped and the running
// bundle lives in an Applications folder; returns at once. When the scan ends it logs the count,
// replaces the list and offers the banner to window "main". The scan keeps the application alive
// until it ends.
void scan_duplicates_in_background(std::shared_ptr<tallowfinch::core::AppHandle> app,
                                   const std::optional<std::filesystem::path>& running_bundle);

// The page-load hook's part: offers the banner to the window's page.
void inject_duplicate_banner(tallowfinch::core::AppHandle& app, std::string_view window);

}  // namespace tallowfinch::install_guard
