#pragma once
// The install guard: at launch, offers to move a bundle that runs from outside the Applications
// folder into it, does the move (staging copy, verification, the older copy to the Trash, the
// rename with rollback), relaunches the moved copy and ends this process.

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "install_guard/location.hpp"
#include "tf/platform/message_dialog.hpp"
#include "tf/result.hpp"

namespace tallowfinch::install_guard {

// Everything the guard asks of the host, injectable for tests.
struct GuardServices {
  std::function<tf::platform::DialogAnswer(const tf::platform::MessageDialog&)> dialog;
  // The mode- and link-preserving copy of the bundle; error: the copy's failure text.
  std::function<tf::Status<std::string>(const std::filesystem::path&, const std::filesystem::path&)> copy_bundle;
  // None when the copy verifies, else what failed.
  std::function<std::optional<std::string>(const std::filesystem::path&)> verify_copy;
  // The item's new absolute path in the Trash, or the error text.
  std::function<tf::Result<std::filesystem::path, std::string>(const std::filesystem::path&)> trash_item;
  // Moves a trashed item back to its old place by a rename.
  std::function<tf::Status<std::string>(const std::filesystem::path&, const std::filesystem::path&)> restore_trashed;
  std::function<bool(const std::filesystem::path& volume)> is_disk_image;
  std::function<std::optional<std::filesystem::path>(const std::filesystem::path&)> translocated_source;
  // Whether this user may add entries to the folder (the access check for writing).
  std::function<bool(const std::filesystem::path&)> folder_writable;
  std::function<void()> release_lock;
  std::function<void(pid_t, const std::filesystem::path&, const std::optional<std::filesystem::path>&)> relaunch;
  pid_t pid = 0;
};

// The host's services; `release_lock` releases the single-instance lock file.
GuardServices live_guard_services(const std::filesystem::path& lock_path);

enum class GuardOutcome {
  not_offered,  // an Applications folder, a development build, or already at the destination
  declined,     // "Not now", the dialog closed, or no display
  failed,       // the move failed and the user was told
  moved,        // moved, lock released, relaunch started: the caller ends the process with 0
};

// The guard for a running bundle (not canonicalised) and home folder.
GuardOutcome install_guard(const std::filesystem::path& running_bundle, const std::filesystem::path& home,
                           const InstallLayout& layout, const GuardServices& services);

// The start-up step: nothing when the checks are skipped or there is no bundle; after a move it
// ends the process with status 0. A dialog of the guard closes, as if closed by the user, as soon
// as `stop_requested` answers true.
void run_install_guard(const std::filesystem::path& lock_path,
                       const std::optional<std::filesystem::path>& running_bundle,
                       std::function<bool()> stop_requested);

// A path as the moved line writes the older copy's place: Some("...") with quotes, backslashes
// and control characters escaped, or None.
std::string debug_optional_path(const std::optional<std::filesystem::path>& path);

}  // namespace tallowfinch::install_guard
