/*
 * Finds other copies of the application bundle and lets the user trash or eject them. The scan
 * merges the Applications folders' listing with the output of a time-limited "find", then keeps
 * only canonical, non-excluded *.app paths that are not this running copy and whose Info.plist
 * contains the bundle identifier. It removes duplicates, sorts the result, and marks a copy for
 * eject when its volume is a loop-backed mount point, otherwise for trash. The list shared across
 * threads is guarded by a mutex, and the dismissed flag is atomic. Trashing or ejecting always
 * rescans first and, on success, removes the entry from the shared list.
 */
#include "install_guard/duplicates.hpp"

#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <iterator>
#include <mutex>

#include "tf/encoding.hpp"
#include "tf/fd_io.hpp"
#include "tf/io_error.hpp"
#include "tf/json.hpp"
#include "tf/platform/bounded_run.hpp"
#include "tf/platform/trash.hpp"
#include "tf/platform/user_folders.hpp"

namespace fs = std::filesystem;

namespace tallowfinch::install_guard {
namespace {

// An Info.plist is a few kilobytes.
constexpr std::size_t kInfoPlistMaxBytes = 1024 * 1024;

// copies_list is read, replaced and erased only while holding copies_mutex.
std::mutex copies_mutex;
std::vector<DuplicateCopy> copies_list;
// Only goes from false to true; nothing here resets it.
std::atomic<bool> dismissed{false};

// Another copy's Info.plist may be anything (on a mounted disk image: a FIFO, a link to a device):
// what the bounded reader refuses carries no identifier.
bool info_plist_carries_identifier(const fs::path& bundle) {
  // This is a substring search over the raw bytes, not a plist parse, so the identifier counts
  // wherever it appears in the file.
  auto bytes = tf::read_whole_file(bundle / "Contents" / "Info.plist", kInfoPlistMaxBytes, tf::Links::follow);
  return bytes && bytes->find(kBundleIdentifier) != std::string::npos;
}

// Lines of the search output that are not blank after trimming, untrimmed, without line endings.
std::vector<fs::path> search_candidates(const std::string& output) {
  std::vector<fs::path> out;
  // The output is converted lossily before splitting, so each candidate is built from the repaired
  // text.
  const std::string text = tf::utf8_lossy(output);
  std::size_t start = 0;
  while (start < text.size()) {
    auto end = text.find('\n', start);
    // Example: "a\r\n\n b" gives "a" and " b". The blank line is skipped, the leading space is
    // kept, and a last line without a newline is still taken.
    std::string line = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
    start = end == std::string::npos ? text.size() : end + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.find_first_not_of(" \t\r\n\v\f") == std::string::npos) continue;
    out.emplace_back(line);
  }
  return out;
}

// Compares component by component, not as whole strings. "/a/b" sorts before "/a-b" because "a" <
// "a-b", while a plain string comparison would put "/a-b" first because '-' < '/'.
bool path_less(const fs::path& a, const fs::path& b) {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end());
}

// realpath resolves every link. On failure, the given text becomes the error's detail and the
// errno text becomes its cause.
tf::Result<fs::path, GuardError> canonical_or_error(const std::string& given) {
  char resolved[PATH_MAX];
  if (::realpath(given.c_str(), resolved) == nullptr) {
    return tf::err(GuardError(GuardError::Kind::unresolvable_path, given, tf::IoError::from_errno(errno).display()));
  }
  return fs::path(resolved);
}

// Only the volume counts here: the path is classified as for an account without a home folder.
std::optional<fs::path> volume_of(const fs::path& path, const InstallLayout& layout) {
  const InstallLocation location = classify_install_location(path, fs::path(tf::platform::kNoHomeFolder), layout);
  if (const auto* on = std::get_if<OnVolume>(&location)) return on->mount;
  return std::nullopt;
}

}  // namespace

// Any value other than eject is named "trash".
std::string_view action_name(DuplicateAction action) { return action == DuplicateAction::eject ? "eject" : "trash"; }

std::vector<std::string> search_arguments(const std::vector<fs::path>& roots) {
  std::vector<std::string> args;
  for (const auto& root : roots) args.push_back(root.string());
  // Unreadable directories are pruned, and so are Trash, .git and node_modules folders. A
  // directory named *.app is printed and then pruned, so bundles nested inside a found bundle are
  // not listed. The output has one path per line, which is what search_candidates splits on.
  args.insert(args.end(), {"(",         "-type",
                           "d",         "!",
                           "-readable", ")",
                           "-prune",    "-o",
                           "(",         "-name",
                           ".Trash",    "-o",
                           "-name",     ".Trash-*",
                           "-o",        "-name",
                           ".Trashes",  "-o",
                           "-path",     "*/.local/share/Trash",
                           "-o",        "-name",
                           ".git",      "-o",
                           "-name",     "node_modules",
                           ")",         "-prune",
                           "-o",        "-type",
                           "d",         "-name",
                           "*.app",     "-print",
                           "-prune"});
  return args;
}

std::optional<std::string> bounded_search(const fs::path& program, const std::vector<std::string>& args) {
  tf::platform::SpawnOptions options;
  options.program = program;
  options.args = args;
  auto run = tf::platform::run_bounded(options, std::chrono::seconds(6));
  // A launch failure, a timeout, a missing status or any nonzero exit gives nullopt, and every
  // line already printed is dropped with it.
  if (!run || !run->in_time || !run->status || !run->status->success()) return std::nullopt;
  return std::move(run->output);
}

ScanEnv live_scan_env(const std::optional<fs::path>& running_bundle) {
  ScanEnv env;
  env.mounts = live_mount_table();
  env.own_paths = own_bundle_paths(running_bundle, env.mounts);
  const fs::path home = tf::platform::home_folder();
  // Captured by value because the lambdas are stored in the returned env. This is the default
  // InstallLayout, since env.layout has not been set at this point.
  const InstallLayout layout = env.layout;
  env.workspace = [layout, home] {
    std::vector<fs::path> found;
    for (const fs::path& folder : {layout.applications, home / "Applications"}) {
      std::vector<fs::path> here;
      std::error_code ec;
      // A missing or unreadable folder contributes nothing, and an error part way through ends
      // that folder's listing silently.
      for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        if (it->path().extension() == ".app") here.push_back(it->path());
      }
      // Each folder is sorted on its own, and the system Applications folder's entries come first.
      std::sort(here.begin(), here.end());
      found.insert(found.end(), here.begin(), here.end());
    }
    return found;
  };
  env.search = [layout, home]() -> std::optional<std::string> {
    std::vector<fs::path> roots;
    std::error_code ec;
    for (const fs::path& root : {layout.applications, layout.volumes, home}) {
      if (fs::is_directory(root, ec)) roots.push_back(root);
    }
    // When none of the roots is a directory, no search runs.
    if (roots.empty()) return std::nullopt;
    return bounded_search("/usr/bin/find", search_arguments(roots));
  };
  return env;
}

std::vector<DuplicateCopy> find_duplicate_copies(const ScanEnv& env) {
  // Workspace entries come first and search results are appended after them. Paths found by both
  // are merged by the de-duplication below.
  std::vector<fs::path> candidates = env.workspace ? env.workspace() : std::vector<fs::path>{};
  if (env.search) {
    if (auto output = env.search()) {
      auto more = search_candidates(*output);
      candidates.insert(candidates.end(), more.begin(), more.end());
    }
  }
  std::vector<fs::path> own;
  for (const auto& path : env.own_paths) own.push_back(strip_firmlink(path));

  std::vector<fs::path> taken;
  for (const auto& candidate : candidates) {
    fs::path path = strip_firmlink(candidate);
    // The path is checked before and after canonicalisation, because a link can lead from an
    // allowed place into an excluded one.
    if (is_excluded_copy_path(path) || path.extension() != ".app") continue;
    std::error_code ec;
    fs::path canonical = fs::canonical(path, ec);
    if (ec) continue;
    canonical = strip_firmlink(canonical);
    if (is_excluded_copy_path(canonical)) continue;
    // Own paths are compared in their firmlink-stripped form, the same form as the candidate, so
    // the running copy never enters the list.
    if (std::any_of(own.begin(), own.end(), [&](const fs::path& o) { return same_components(o, canonical); })) continue;
    if (!info_plist_carries_identifier(canonical)) continue;
    // De-duplication compares components and keeps the first occurrence.
    if (std::any_of(taken.begin(), taken.end(), [&](const fs::path& t) { return same_components(t, canonical); }))
      continue;
    taken.push_back(canonical);
  }
  // Sorting gives the same order whichever source found each path.
  std::sort(taken.begin(), taken.end(), path_less);

  std::vector<DuplicateCopy> copies;
  for (auto& path : taken) {
    DuplicateAction action = DuplicateAction::trash;
    // Eject needs all three: a mount from volume_of, a mount table source, and a loop-backed mount
    // exactly at that point. Anything else falls back to trash.
    if (auto volume = volume_of(path, env.layout); volume && env.mounts && disk_bus_protocol(*volume, env.mounts)) {
      action = DuplicateAction::eject;
    }
    copies.push_back({std::move(path), action});
  }
  return copies;
}

// Returns a copy taken under the lock, so callers never hold the shared vector.
std::vector<DuplicateCopy> duplicate_copies() {
  std::lock_guard lock(copies_mutex);
  return copies_list;
}

void replace_duplicate_copies(std::vector<DuplicateCopy> copies) {
  std::lock_guard lock(copies_mutex);
  copies_list = std::move(copies);
}

bool duplicates_dismissed() { return dismissed.load(); }
void dismiss_duplicates() { dismissed.store(true); }

// A single path with invalid UTF-8 fails the whole call, and no partial array is returned. Each
// element is an object with "path" and "action" keys.
tf::Result<std::string, GuardError> duplicate_copies_json(const std::vector<DuplicateCopy>& copies) {
  tf::json::TextWriter w;
  w.begin_array();
  for (const auto& copy : copies) {
    if (!tf::is_valid_utf8(copy.path.native())) return tf::err(GuardError(GuardError::Kind::invalid_utf8_path));
    w.begin_object();
    w.key("path");
    w.string(copy.path.native());
    w.key("action");
    w.string(action_name(copy.action));
    w.end_object();
  }
  w.end_array();
  return w.take();
}

tf::Result<std::string, GuardError> list_duplicate_copies_impl() { return duplicate_copies_json(duplicate_copies()); }

DetachVolume live_detach_volume(const fs::path& program, std::chrono::milliseconds limit) {
  // program and limit are captured by value, and each call runs "program -d VOLUME" as its own
  // bounded run.
  return [program, limit](const fs::path& volume) -> tf::Result<int, std::string> {
    tf::platform::SpawnOptions options;
    options.program = program;
    options.args = {"-d", volume.string()};
    auto run = tf::platform::run_bounded(options, limit);
    if (!run) return tf::err(run.error().display());
    if (!run->in_time || !run->status) return tf::err(std::string(kDetachTooLong));
    // Gives the exit code, or 128 plus the signal number when a signal ended the tool, so SIGKILL
    // (9) gives 137.
    return run->status->exited() ? run->status->code() : 128 + run->status->signal();
  };
}

tf::Result<std::string, GuardError> trash_duplicate_copy_impl(const std::string& given, const ScanEnv& env,
                                                              const TrashItem& trash, const DetachVolume& detach) {
  using Kind = GuardError::Kind;
  // The given text must resolve on disk first; otherwise the error is unresolvable_path.
  TF_ASSIGN_OR_RETURN(const fs::path canonical, canonical_or_error(given));
  const fs::path path = strip_firmlink(canonical);
  // Rescanning here, rather than reading the cached list, refuses a copy that has moved or
  // vanished since it was listed.
  const auto fresh = find_duplicate_copies(env);
  const auto found =
      std::find_if(fresh.begin(), fresh.end(), [&](const DuplicateCopy& c) { return same_components(c.path, path); });
  if (found == fresh.end()) return tf::err(GuardError(Kind::no_longer_listed));
  for (const auto& own : env.own_paths) {
    if (same_components(strip_firmlink(own), found->path)) return tf::err(GuardError(Kind::running_copy));
  }
  std::string reply;
  if (found->action == DuplicateAction::eject) {
    const auto volume = volume_of(found->path, env.layout);
    if (!volume) return tf::err(GuardError(Kind::not_on_volume));
    auto code = detach(*volume);
    if (!code) return tf::err(GuardError(Kind::detach_failed, std::move(code).error()));
    // Every nonzero code, including one derived from a signal, is reported as a busy disk image.
    if (*code != 0) return tf::err(GuardError(Kind::disk_image_busy));
    reply = "ejected";
  } else {
    // The canonical path from the fresh scan: no link left in it, and the rename moves the
    // folder itself.
    auto moved = trash(found->path);
    if (!moved) return tf::err(GuardError(Kind::trash_failed, std::move(moved).error()));
    reply = "moved to " + tf::utf8_lossy(moved->native());
  }
  {
    std::lock_guard lock(copies_mutex);
    std::erase_if(copies_list, [&](const DuplicateCopy& c) { return same_components(c.path, found->path); });
  }
  return reply;
}

std::vector<DuplicateNotice> duplicate_notices(const std::vector<DuplicateCopy>& copies, const InstallLayout& layout) {
  std::vector<DuplicateNotice> notices;
  for (const auto& copy : copies) {
    DuplicateNotice notice;
    notice.path = tf::utf8_lossy(copy.path.native());
    notice.action = copy.action;
    if (copy.action == DuplicateAction::eject) {
      // The eject text names the mount point when one is found, and falls back to the copy's own
      // path otherwise.
      const auto volume = volume_of(copy.path, layout);
      notice.text = "tallowFinch is also on a mounted disk image (" +
                    tf::utf8_lossy((volume ? *volume : copy.path).native()) +
                    ") — eject it so it doesn't show up as a second app.";
      notice.button = "Eject";
    } else {
      notice.text = "Another copy of tallowFinch was found at " + notice.path + " — you can move it to the Trash.";
      notice.button = "Move to Trash";
    }
    notices.push_back(std::move(notice));
  }
  return notices;
}

}  // namespace tallowfinch::install_guard
