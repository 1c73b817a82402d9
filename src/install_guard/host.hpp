#pragma once
// What the install guard and the duplicate scan ask of the host: the mount table (disk images are
// loop devices, a translocation is a "nullfs" mount), the running bundle's own paths, trees made
// writable and removed, and the relaunch of the moved copy.

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "install_guard/location.hpp"

namespace tallowfinch::install_guard {

// The text of the mount table; the product reads /proc/self/mountinfo, tests give their own.
using MountTableSource = std::function<std::string()>;
MountTableSource live_mount_table();

// For a path on a translocation mount (file-system type exactly "nullfs"), the mounted-from path
// when it is absolute and exists; none otherwise.
std::optional<std::filesystem::path> translocated_source(const std::filesystem::path& path,
                                                         const MountTableSource& mounts);

// True when the volume is a disk image: the mount at the volume's path comes from a loop device.
bool disk_bus_protocol(const std::filesystem::path& volume, const MountTableSource& mounts);

// The canonical running bundle and, when it runs translocated, the canonical bundle behind the
// mount, both with the firmlink prefix removed; either is left out when it cannot be canonicalised.
std::vector<std::filesystem::path> own_bundle_paths(const std::optional<std::filesystem::path>& running_bundle,
                                                    const MountTableSource& mounts);

// Adds owner write (files) or write and execute (folders) and descends; links are neither changed
// nor followed; every error is ignored.
void make_tree_writable(const std::filesystem::path& path);
// make_tree_writable, then removes the tree; errors are ignored.
void remove_tree_forcefully(const std::filesystem::path& path);

// The relaunch script: waits while process $1 exists (up to 300 checks, 0.2 s apart), starts the
// executable of bundle $2 in a new session, then, when $3 is not empty, unmounts the volume $3 (and
// frees its loop device), up to 15 tries one second apart. Paths arrive only as arguments.
extern const char* const kRelaunchScript;

// Starts "/bin/sh -c <script> sh <pid> <app> <volume or "">" in a process group of its own with
// standard input, output and error on /dev/null; does not wait; a failure to start is ignored.
void relaunch_after_exit(pid_t pid, const std::filesystem::path& app,
                         const std::optional<std::filesystem::path>& volume);

}  // namespace tallowfinch::install_guard
