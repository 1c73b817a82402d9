/*
 * Host helpers for the install guard: mount-table queries for translocation and loop-backed disk
 * images, the running bundle's own paths, forced tree removal, and a detached shell script that
 * relaunches the moved copy.
 */
#include "install_guard/host.hpp"

#include <sys/stat.h>

#include "tf/platform/mounts.hpp"
#include "tf/platform/process.hpp"

namespace fs = std::filesystem;

namespace tallowfinch::install_guard {

MountTableSource live_mount_table() {
  return [] { return tf::platform::read_mountinfo(); };
}

// Only a nullfs mount counts, and its source must be an absolute path that exists.
std::optional<fs::path> translocated_source(const fs::path& path, const MountTableSource& mounts) {
  const auto mount = tf::platform::mount_containing(tf::platform::parse_mountinfo(mounts()), path);
  if (!mount || mount->fs_type != "nullfs") return std::nullopt;
  const fs::path source(mount->source);
  std::error_code ec;
  if (!source.is_absolute() || !fs::exists(source, ec)) return std::nullopt;
  return source;
}

bool disk_bus_protocol(const fs::path& volume, const MountTableSource& mounts) {
  const auto mount = tf::platform::mount_containing(tf::platform::parse_mountinfo(mounts()), volume);
  // True only when the volume is the mount point itself, not merely a path under it, and the
  // mount's source is a loop device.
  return mount && same_components(mount->mount_point, volume) && tf::platform::is_loop_device(mount->source);
}

std::vector<fs::path> own_bundle_paths(const std::optional<fs::path>& running_bundle, const MountTableSource& mounts) {
  std::vector<fs::path> own;
  if (!running_bundle) return own;
  std::error_code ec;
  // There are at most two entries, the running bundle and its translocation source, and one that
  // fails to resolve is skipped.
  if (auto canonical = fs::canonical(*running_bundle, ec); !ec) own.push_back(strip_firmlink(canonical));
  if (auto source = translocated_source(*running_bundle, mounts)) {
    if (auto canonical = fs::canonical(*source, ec); !ec) own.push_back(strip_firmlink(canonical));
  }
  return own;
}

void make_tree_writable(const fs::path& path) {
  struct stat st {};
  // Links are neither followed nor changed; a failed lstat leaves the path as it is.
  if (::lstat(path.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) return;
  if (S_ISDIR(st.st_mode)) {
    (void)::chmod(path.c_str(), (st.st_mode & 07777) | 0300);
    std::error_code ec;
    for (fs::directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec)) make_tree_writable(it->path());
  } else {
    (void)::chmod(path.c_str(), (st.st_mode & 07777) | 0200);
  }
}

void remove_tree_forcefully(const fs::path& path) {
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(path, ec))) return;
  make_tree_writable(path);
  fs::remove_all(path, ec);
}

// The script waits up to 300 × 0.2 s = 60 s for the pid to exit, then starts the moved app
// detached. When a volume is given, it tries "umount -d" up to 15 times, one second apart.
const char* const kRelaunchScript = R"SH(PATH=/usr/sbin:/usr/bin:/sbin:/bin
i=0
while [ "$i" -lt 300 ] && kill -0 "$1" 2>/dev/null; do
  sleep 0.2
  i=$((i + 1))
done
setsid -f "$2/Contents/MacOS/tallowfinch" </dev/null >/dev/null 2>&1
if [ -n "$3" ]; then
  n=0
  while [ "$n" -lt 15 ]; do
    umount -d "$3" 2>/dev/null && break
    sleep 1
    n=$((n + 1))
  done
fi
)SH";

void relaunch_after_exit(pid_t pid, const fs::path& app, const std::optional<fs::path>& volume) {
  tf::platform::SpawnOptions options;
  options.program = "/bin/sh";
  // "sh" becomes $0, so the pid is $1, the app is $2 and the volume is $3. An empty $3 skips the
  // unmount.
  options.args = {"-c", kRelaunchScript, "sh", std::to_string(pid), app.string(), volume ? volume->string() : ""};
  // A new process group keeps the script apart from this process's group.
  options.new_process_group = true;
  options.stdin_mode = tf::platform::Stdio::null;
  options.stdout_mode = tf::platform::Stdio::null;
  options.stderr_mode = tf::platform::Stdio::null;
  auto child = tf::platform::spawn(options);
  if (!child) return;
  // Not waited for: the script outlives this process. Leave the child unowned.
  child->detach();
}

}  // namespace tallowfinch::install_guard
