#pragma once
// Other copies of the application: the scan, the process-wide list and dismissed flag, the bodies
// of the three duplicate-copy commands, and the banner rows.

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app_identity.hpp"
#include "install_guard/errors.hpp"
#include "install_guard/host.hpp"
#include "install_guard/location.hpp"
#include "tf/result.hpp"

namespace tallowfinch::install_guard {

inline constexpr std::string_view kBundleIdentifier = kAppIdentifier;

enum class DuplicateAction { trash, eject };
std::string_view action_name(DuplicateAction action);

struct DuplicateCopy {
  std::filesystem::path path;
  DuplicateAction action = DuplicateAction::trash;
  bool operator==(const DuplicateCopy&) const = default;
};

struct DuplicateNotice {
  std::string path;
  DuplicateAction action = DuplicateAction::trash;
  std::string text;
  std::string button;
};

// What the scan reads, injectable for tests.
struct ScanEnv {
  InstallLayout layout;
  // The first candidates, in order (the application bundles the system knows of).
  std::function<std::vector<std::filesystem::path>()> workspace;
  // The bounded search's output, present only when it ended within six seconds with status 0.
  std::function<std::optional<std::string>()> search;
  std::vector<std::filesystem::path> own_paths;
  MountTableSource mounts;
};

// The host's scan: the *.app entries of the Applications folder and the user's Applications
// folder, and "find" over the Applications folder, /Volumes and the home folder (Trash, version-
// control, build and unreadable folders pruned), bounded at six seconds.
ScanEnv live_scan_env(const std::optional<std::filesystem::path>& running_bundle);

// The argument list of the directory search over the given roots.
std::vector<std::string> search_arguments(const std::vector<std::filesystem::path>& roots);

// Runs the search program as a bounded run (tf/platform/bounded_run.hpp: its own process group,
// ended by the exit and with the application) and gives its output when it ended within six
// seconds with status 0; at six seconds the group is killed and the output dropped.
std::optional<std::string> bounded_search(const std::filesystem::path& program, const std::vector<std::string>& args);

std::vector<DuplicateCopy> find_duplicate_copies(const ScanEnv& env);

// ---- process-wide state ------------------------------------------------------------------------

std::vector<DuplicateCopy> duplicate_copies();
void replace_duplicate_copies(std::vector<DuplicateCopy> copies);
bool duplicates_dismissed();
void dismiss_duplicates();

// ---- command bodies ----------------------------------------------------------------------------

// The JSON array of the copies; error "path contains invalid UTF-8 characters".
tf::Result<std::string, GuardError> duplicate_copies_json(const std::vector<DuplicateCopy>& copies);
tf::Result<std::string, GuardError> list_duplicate_copies_impl();

// Unmounts a disk image's volume: the exit code of the tool, or its launch failure's text.
using DetachVolume = std::function<tf::Result<int, std::string>(const std::filesystem::path& volume)>;
// How long the unmount may take; past it the tool is killed and the answer is kDetachTooLong.
inline constexpr std::chrono::milliseconds kDetachLimit{10000};
inline constexpr std::string_view kDetachTooLong = "the disk image did not detach in time";
// "umount -d VOLUME" as a bounded run (tf/platform/bounded_run.hpp): ended by the exit and with the
// application.
DetachVolume live_detach_volume(const std::filesystem::path& program = "/bin/umount",
                                std::chrono::milliseconds limit = kDetachLimit);
using TrashItem = std::function<tf::Result<std::filesystem::path, std::string>(const std::filesystem::path&)>;

// Success text ("moved to {}", "ejected") or error text.
tf::Result<std::string, GuardError> trash_duplicate_copy_impl(const std::string& path, const ScanEnv& env,
                                                              const TrashItem& trash, const DetachVolume& detach);

// One banner row per copy, in list order.
std::vector<DuplicateNotice> duplicate_notices(const std::vector<DuplicateCopy>& copies,
                                               const InstallLayout& layout = {});

}  // namespace tallowfinch::install_guard
