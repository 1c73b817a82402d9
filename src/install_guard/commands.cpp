/*
 * Serves the cockpit page's duplicate-copy commands: listing, trashing one copy after a fresh scan
 * and dismissing the notice. Also runs the background scan that fills the copy list and offers the
 * banner. The scan stores its list before it offers the banner, so the banner shows what that scan
 * found.
 */
#include "install_guard/commands.hpp"

#include <utility>

#include "core/app_handle.hpp"
#include "core/executor.hpp"
#include "core/running_bundle.hpp"
#include "install_guard/banner.hpp"
#include "install_guard/duplicates.hpp"
#include "tf/diag.hpp"
#include "tf/platform/trash.hpp"
#include "tf/platform/user_folders.hpp"

namespace fs = std::filesystem;

namespace tallowfinch::install_guard {
tallowfinch::core::ReplyOr<GuardError> list_duplicate_copies_cmd() { return list_duplicate_copies_impl(); }

tallowfinch::core::ReplyOr<GuardError> trash_duplicate_copy_cmd(std::string path) {
  // The running copy is always left out of the fresh scan, wherever it runs from.
  TF_ASSIGN_OR_RETURN(const std::string done,
                      trash_duplicate_copy_impl(path, live_scan_env(tallowfinch::core::running_bundle_path()),
                                                tf::platform::trash_item, live_detach_volume()));
  return tallowfinch::core::reply_string(done).value();
}

tallowfinch::core::Reply dismiss_duplicate_notice_cmd() {
  dismiss_duplicates();
  return tallowfinch::core::reply_null();
}

void scan_duplicates_in_background(std::shared_ptr<tallowfinch::core::AppHandle> app,
                                   const std::optional<fs::path>& running_bundle) {
  // Nothing is scanned when the checks are skipped or the running bundle's path is unknown.
  if (install_checks_skipped() || !running_bundle) return;
  const auto location = classify_install_location(*running_bundle, tf::platform::home_folder());
  // Only the InApplications and InUserApplications locations lead to a scan.
  if (!std::holds_alternative<InApplications>(location) && !std::holds_alternative<InUserApplications>(location))
    return;
  (void)tallowfinch::core::start_named_thread("tf-duplicates", [app = std::move(app), bundle = *running_bundle] {
    auto copies = find_duplicate_copies(live_scan_env(bundle));
    tf::diag::log("install guard: {} other copy(ies) found", copies.size());
    // The list is replaced before the banner is offered, so the banner reads this scan's copies.
    replace_duplicate_copies(std::move(copies));
    inject_duplicate_banner(*app, "main");
  });
}

void inject_duplicate_banner(tallowfinch::core::AppHandle& app, std::string_view window) {
  // Nothing is evaluated when there is no script to inject.
  if (auto script = banner_script_to_inject()) app.eval_script(window, std::move(*script));
}

}  // namespace tallowfinch::install_guard
