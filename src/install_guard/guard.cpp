/*
 * Runs at start-up and offers to move a bundle running outside the Applications folder into it.
 * For a translocated bundle, the location is re-evaluated at the source behind the translocation.
 * On acceptance, move_into_place copies into a staging bundle beside the destination, verifies it,
 * trashes the older copy and renames the staging bundle into place, putting the old copy back if
 * that rename fails. After a successful move, the single-instance lock is released before the
 * relaunch script starts, and run_install_guard then exits the process with status 0.
 */
#include "install_guard/guard.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "install_guard/errors.hpp"
#include "install_guard/host.hpp"
#include "tarn_runtime_manager/singleton_lock.hpp"
#include "tf/diag.hpp"
#include "tf/encoding.hpp"
#include "tf/io_error.hpp"
#include "tf/platform/bundle_copy.hpp"
#include "tf/platform/trash.hpp"
#include "tf/platform/user_folders.hpp"

namespace fs = std::filesystem;

namespace tallowfinch::install_guard {
namespace {

std::string text_of(const fs::path& path) { return tf::utf8_lossy(path.native()); }

// both is set to whether both paths resolved. When either fails to resolve, the result is false.
bool canonical_equal(const fs::path& a, const fs::path& b, bool& both) {
  std::error_code ea, eb;
  const fs::path ca = fs::canonical(a, ea);
  const fs::path cb = fs::canonical(b, eb);
  both = !ea && !eb;
  return both && ca == cb;
}

// Steps 10 to 16 after the user accepted. Gives the older copy's place in the Trash on success.
tf::Result<std::optional<fs::path>, GuardError> move_into_place(const fs::path& source, const fs::path& destination,
                                                                const GuardServices& services) {
  using Kind = GuardError::Kind;
  const fs::path folder = destination.parent_path();
  if (folder.empty()) return tf::err(GuardError(Kind::no_parent_folder));
  if (!services.folder_writable(folder)) return tf::err(GuardError(Kind::folder_not_writable, text_of(folder)));

  // The staging bundle sits in the destination folder, so the later rename stays within one
  // filesystem. Its name carries the pid, for example ".tallowFinch-incoming-4321.app", and
  // anything left under that name is removed first.
  const fs::path staging = folder / (".tallowFinch-incoming-" + std::to_string(services.pid) + ".app");
  remove_tree_forcefully(staging);

  // Every failure from here on removes the staging tree before returning.
  if (auto copied = services.copy_bundle(source, staging); !copied) {
    remove_tree_forcefully(staging);
    return tf::err(GuardError(Kind::copy_failed, std::move(copied).error()));
  }
  if (auto problem = services.verify_copy(staging)) {
    remove_tree_forcefully(staging);
    return tf::err(GuardError(Kind::copy_not_verified, std::move(*problem)));
  }
  std::optional<fs::path> old_copy;
  std::error_code ec;
  // symlink_status makes a dangling link at the destination count as existing, so it is trashed
  // too.
  if (fs::exists(fs::symlink_status(destination, ec))) {
    auto trashed = services.trash_item(destination);
    if (!trashed) {
      remove_tree_forcefully(staging);
      return tf::err(GuardError(Kind::old_copy_kept, std::move(trashed).error()));
    }
    old_copy = *trashed;
  }
  if (::rename(staging.c_str(), destination.c_str()) != 0) {
    const std::string error = tf::IoError::from_errno(errno).display();
    // Put the older copy back, but only from the absolute place the Trash reported.
    if (old_copy && old_copy->is_absolute()) (void)services.restore_trashed(*old_copy, destination);
    remove_tree_forcefully(staging);
    return tf::err(GuardError(Kind::not_put_in_place, error));
  }
  return old_copy;
}

void report_failure(const std::string& error, const GuardServices& services) {
  tf::diag::log("install guard: move failed: {}", error);
  tf::platform::MessageDialog dialog;
  dialog.level = tf::platform::DialogLevel::warning;
  dialog.title = kFailureTitle;
  dialog.text = move_failure_message(error);
  dialog.buttons = {"OK"};
  // Without a display the failure is only logged.
  if (!services.dialog(dialog).shown) tf::diag::line("install guard: no display to show the failure");
}

}  // namespace

std::string debug_optional_path(const std::optional<fs::path>& path) {
  if (!path) return "None";
  // For example, "/a/b" gives Some("/a/b") and an empty optional gives None.
  return "Some(" + tf::debug_quoted(tf::utf8_lossy(path->native())) + ")";
}

GuardOutcome install_guard(const fs::path& running_bundle, const fs::path& home, const InstallLayout& layout,
                           const GuardServices& services) {
  fs::path source = running_bundle;
  InstallLocation location = classify_install_location(source, home, layout);
  if (std::holds_alternative<Translocated>(location)) {
    if (auto behind = services.translocated_source(source)) {
      source = *behind;
      // The location is classified again for the source, so the offer and the move both concern
      // the real bundle.
      location = classify_install_location(source, home, layout);
    }
  }
  if (!move_offered_for(location)) return GuardOutcome::not_offered;
  const fs::path destination = layout.destination();
  bool both = false;
  // A bundle already at the destination, after resolving links, is not offered a move.
  if (canonical_equal(source, destination, both)) return GuardOutcome::not_offered;

  std::optional<fs::path> volume;
  // The volume is kept only when it is a disk image. The relaunch script unmounts it after the new
  // copy starts.
  if (const auto* on_volume = std::get_if<OnVolume>(&location); on_volume && services.is_disk_image(on_volume->mount)) {
    volume = on_volume->mount;
  }
  std::error_code ec;
  const bool destination_exists = fs::exists(fs::symlink_status(destination, ec));
  tf::platform::MessageDialog offer;
  offer.level = tf::platform::DialogLevel::informational;
  offer.title = kOfferTitle;
  offer.text = move_offer_message(place_phrase(location, source), destination_exists, volume.has_value());
  offer.buttons = {std::string(kOfferDecline), std::string(kOfferAccept)};
  const auto answer = services.dialog(offer);
  if (!answer.shown) {
    tf::diag::line("install guard: no display to offer the move to Applications — continuing as if declined");
    return GuardOutcome::declined;
  }
  // Index 1 is the accept button, the second entry in offer.buttons; any other answer declines.
  if (answer.button != 1) return GuardOutcome::declined;

  auto moved = move_into_place(source, destination, services);
  if (!moved) {
    report_failure(moved.error().display(), services);
    return GuardOutcome::failed;
  }
  tf::diag::log("install guard: moved {} -> {} (old copy -> {})", text_of(source), text_of(destination),
                debug_optional_path(*moved));
  // The lock is released before the relaunch, so the moved copy can take the single-instance lock.
  services.release_lock();
  services.relaunch(services.pid, destination, volume);
  return GuardOutcome::moved;
}

GuardServices live_guard_services(const fs::path& lock_path) {
  const MountTableSource mounts = live_mount_table();
  GuardServices services;
  services.dialog = tf::platform::run_message_dialog;
  services.copy_bundle = tf::platform::copy_bundle_tree;
  services.verify_copy = tf::platform::verify_bundle_manifest;
  services.trash_item = tf::platform::trash_item;
  services.restore_trashed = tf::platform::restore_trashed_item;
  services.is_disk_image = [mounts](const fs::path& volume) { return disk_bus_protocol(volume, mounts); };
  services.translocated_source = [mounts](const fs::path& path) { return translocated_source(path, mounts); };
  services.folder_writable = [](const fs::path& folder) { return ::access(folder.c_str(), W_OK) == 0; };
  services.release_lock = [lock_path] { tarn_runtime_manager::release_singleton_lock(lock_path); };
  services.relaunch = relaunch_after_exit;
  services.pid = ::getpid();
  return services;
}

void run_install_guard(const fs::path& lock_path, const std::optional<fs::path>& running_bundle,
                       std::function<bool()> stop_requested) {
  if (install_checks_skipped() || !running_bundle) return;
  GuardServices services = live_guard_services(lock_path);
  // Every dialog the guard shows gets stop_requested as its dismissed predicate.
  services.dialog = [show = std::move(services.dialog),
                     stop = std::move(stop_requested)](const tf::platform::MessageDialog& dialog) {
    tf::platform::MessageDialog stoppable = dialog;
    stoppable.dismissed = stop;
    return show(stoppable);
  };
  const auto outcome = install_guard(*running_bundle, tf::platform::home_folder(), InstallLayout{}, services);
  // Only a completed move ends the process; every other outcome returns to start-up.
  if (outcome == GuardOutcome::moved) std::exit(0);
}

}  // namespace tallowfinch::install_guard
