#include "tarn_runtime_manager/singleton_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <string>

#include "tarn_runtime_manager/process_table.hpp"
#include "text.hpp"
#include "tf/diag.hpp"
#include "tf/fd_io.hpp"
#include "tf/platform/process.hpp"
#include "tf/text.hpp"
#include "tf/unique_fd.hpp"

namespace tarn_runtime_manager {
namespace fs = std::filesystem;

namespace {

// The locks this process holds: path → the descriptor that carries the flock.
std::mutex g_mutex;
std::map<std::string, tf::UniqueFd> g_held;

constexpr int kAttempts = 400;
constexpr auto kRetryPause = std::chrono::milliseconds(5);
// How often a launch removes something that is not a regular file at the lock's place before it
// gives up on the lock.
constexpr int kNotRegularRemovals = 2;

bool same_file(int fd, const fs::path& path) {
  struct stat a {};
  struct stat b {};
  if (::fstat(fd, &a) != 0 || ::lstat(path.c_str(), &b) != 0) return false;
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

enum class Placed { held, exists, failed };

// Puts a complete lock file at path, locked by us: the pid is written to a file beside it, which
// is then hard-linked into place (the link fails when the path exists). Where hard links are not
// supported, the file is created exclusively and written in place.
Placed place_lock_file(const fs::path& path, tf::UniqueFd& held) {
  const std::string pid_text = std::to_string(::getpid());
  fs::path temp = path;
  temp += "." + pid_text + ".tmp";
  ::unlink(temp.c_str());  // left by an earlier process that had our pid
  tf::UniqueFd fd(::open(temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666));
  if (!fd) return Placed::failed;
  (void)tf::write_all(fd, pid_text);
  ::flock(fd.get(), LOCK_EX | LOCK_NB);  // our private file: never contended
  int rc = ::link(temp.c_str(), path.c_str());
  int link_error = errno;
  ::unlink(temp.c_str());
  if (rc == 0) {
    held = std::move(fd);
    return Placed::held;
  }
  fd.reset();
  if (link_error == EEXIST) return Placed::exists;
  if (link_error != EPERM && link_error != ENOTSUP && link_error != EMLINK && link_error != EXDEV) {
    return Placed::failed;
  }
  fd.reset(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666));
  if (!fd) return errno == EEXIST ? Placed::exists : Placed::failed;
  ::flock(fd.get(), LOCK_EX | LOCK_NB);
  (void)tf::write_all(fd, pid_text);
  held = std::move(fd);
  return Placed::held;
}

// Removes the entry at path, of the kind `mode` (lstat's) says: a link, a FIFO, a socket or a device
// node (the entry, never what it names) or an empty folder. False when it cannot be removed (a
// folder with something in it).
bool remove_entry(const fs::path& path, mode_t mode) {
  return (S_ISDIR(mode) ? ::rmdir(path.c_str()) : ::unlink(path.c_str())) == 0;
}

// A live process other than us named by the text.
std::optional<std::uint32_t> live_other_pid(const std::string& content) {
  auto pid = parse_lock_pid(content);
  if (!pid || !tf::platform::as_foreign_pid(*pid) || !pid_alive(*pid)) return std::nullopt;
  return pid;
}

}  // namespace

std::optional<std::uint32_t> parse_lock_pid(std::string_view content) {
  return text::parse_u32(tf::trim_white_space(content));
}

std::optional<std::uint32_t> acquire_singleton_lock(const fs::path& path) {
  std::lock_guard guard(g_mutex);
  if (g_held.count(path.native()) != 0) return std::nullopt;

  int removed = 0;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    tf::UniqueFd held;
    switch (place_lock_file(path, held)) {
      case Placed::held: g_held[path.native()] = std::move(held); return std::nullopt;
      case Placed::failed: return std::nullopt;  // e.g. the folder is missing: go on without a lock
      case Placed::exists: break;
    }

    // Whatever is there is looked at before it is opened, and opened without waiting: a FIFO, a
    // link or a folder in our own folder is no lock of anyone's and is removed, once or twice; what
    // cannot be removed, or comes back, is left and the launch goes on without the lock.
    auto opened = tf::open_regular_file(path, tf::Links::refuse);
    if (!opened) {
      const tf::IoError& why = opened.error();
      if (why.code == ENOENT) continue;  // removed in the meantime: try to place ours again
      struct stat st {};
      const bool seen = ::lstat(path.c_str(), &st) == 0;
      if (seen && S_ISREG(st.st_mode)) {
        tf::diag::log("single-instance lock {} cannot be read: {}; going on without the lock", path.string(),
                      why.display());
        return std::nullopt;
      }
      if (seen && removed < kNotRegularRemovals && remove_entry(path, st.st_mode)) {
        ++removed;
        tf::diag::log("single-instance lock {}: {}; removed it, taking the lock afresh", path.string(), why.display());
        continue;
      }
      tf::diag::log("single-instance lock {}: {}; it stays, going on without the lock", path.string(), why.display());
      return std::nullopt;
    }
    tf::UniqueFd fd = std::move(opened).value();
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) {
      // Nobody holds it: stale, whatever pid it names. Remove it while we hold its lock (nobody
      // can replace it meanwhile), unless it has already been replaced.
      if (same_file(fd.get(), path)) ::unlink(path.c_str());
      continue;
    }
    const int lock_error = errno;
    // A pid is short; a file longer than this names none.
    const std::string content = tf::read_all(fd, 4096).value_or(std::string());
    fd.reset();
    if (auto holder = live_other_pid(content)) return holder;
    if (lock_error != EWOULDBLOCK) {
      // No flock on this file system: the pid in the file is all there is to go by.
      ::unlink(path.c_str());
      continue;
    }
    // Held, but the file does not name a live process yet (a stale file being removed by
    // another launch): look again in a moment.
    tf::platform::sleep_for(kRetryPause);
  }
  tf::diag::log("single-instance lock {} could not be settled; going on without it", path.string());
  return std::nullopt;
}

void release_singleton_lock(const fs::path& path) {
  std::lock_guard guard(g_mutex);
  auto it = g_held.find(path.native());
  if (it == g_held.end()) return;
  if (same_file(it->second.get(), path)) ::unlink(path.c_str());
  g_held.erase(it);  // closing the descriptor lets the lock go
}

}  // namespace tarn_runtime_manager
