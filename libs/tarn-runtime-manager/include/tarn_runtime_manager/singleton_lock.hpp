#pragma once
// The single-instance lock "instance.lock": a file holding the owner's pid in decimal digits
// (nothing else), on which the owner also holds an exclusive flock(2) for its whole life.
//
// - A file whose lock is free is stale, whatever pid it names, and is replaced.
// - The file appears with its content complete (written beside it, then hard-linked into place),
//   so of any number of simultaneous launches exactly one holds the lock and the others read its
//   pid.
// - Our own pid never counts as another holder.
// - Whatever stands at the path is opened without waiting, and only when it is a regular file. A
//   link (never followed), a FIFO, a socket, a device node or an empty folder there is removed with
//   a line saying so, and the lock is taken afresh; what cannot be removed (a folder with something
//   in it) or comes back is left, and the launch goes on without the lock, saying so.
// - release removes the file only while this process holds it.
// The descriptor is close-on-exec, so children never inherit the lock.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

namespace tarn_runtime_manager {

// The pid of another live process holding the lock; none when this process now holds it, or goes
// on without it (the file cannot be created, e.g. a missing folder, or what is in its place is not a
// regular file and stays).
std::optional<std::uint32_t> acquire_singleton_lock(const std::filesystem::path& path);
// Removes the file when this process holds the lock on it, then lets the lock go.
void release_singleton_lock(const std::filesystem::path& path);

// The pid in a lock file's text: white space trimmed, one leading "+" accepted, an unsigned
// 32-bit decimal; none otherwise.
std::optional<std::uint32_t> parse_lock_pid(std::string_view text);

}  // namespace tarn_runtime_manager
