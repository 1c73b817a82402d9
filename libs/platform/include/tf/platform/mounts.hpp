#pragma once
// Mount information: the system's mount table (/proc/self/mountinfo), the mount that holds a
// path, and the backing file of a loop device. Disk images are loop devices on this platform.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tf::platform {

struct MountEntry {
  std::filesystem::path root;         // the mounted subtree of the source file system
  std::filesystem::path mount_point;  // where it is mounted
  std::string fs_type;
  std::string source;  // the mounted-from field ("/dev/loop3", "tmpfs", a folder for bind mounts)
};

// Parses the text of a mountinfo file. Octal escapes ("\040" for a blank) are decoded; lines
// that do not have the expected fields are skipped.
std::vector<MountEntry> parse_mountinfo(std::string_view text);

// The text of /proc/self/mountinfo; empty when it cannot be read.
std::string read_mountinfo();

// The mount that holds the path (compared by components, the path taken as given): the entry
// with the longest mount point that is a prefix of the path, the later entry winning a tie (it is
// mounted on top). None when no entry holds it.
std::optional<MountEntry> mount_containing(const std::vector<MountEntry>& mounts, const std::filesystem::path& path);

// True when the device name is a loop device ("/dev/loop" followed by digits).
bool is_loop_device(std::string_view source);

// The file behind a loop device (/sys/block/loopN/loop/backing_file), none when it has none.
std::optional<std::filesystem::path> loop_backing_file(std::string_view device);

}  // namespace tf::platform
