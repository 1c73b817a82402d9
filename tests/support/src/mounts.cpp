/*
 * Mounts a tmpfs, or a read-only bind of a folder over itself, for a test; the movable Mount
 * object lazily unmounts it when destroyed.
 */
#include "tf/testing/mounts.hpp"

#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <utility>

namespace tf::testing {
namespace {

void mount_or_throw(const char* source, const std::filesystem::path& at, const char* type, unsigned long flags,
                    const char* options) {
  if (::mount(source, at.c_str(), type, flags, options) != 0) {
    throw std::runtime_error("cannot mount over " + at.string() + ": " + std::strerror(errno));
  }
}

}  // namespace

Mount Mount::tmpfs(const std::filesystem::path& folder, const std::string& options) {
  mount_or_throw("tmpfs", folder, "tmpfs", 0, options.c_str());
  return Mount(folder);
}

Mount Mount::read_only(const std::filesystem::path& folder) {
  // A bind ignores MS_RDONLY on Linux, so the read-only flag comes from a second, remount call.
  mount_or_throw(folder.c_str(), folder, nullptr, MS_BIND, nullptr);
  // Owned before the remount, so if the remount throws, the bind is still undone as the exception
  // unwinds.
  Mount bound(folder);
  mount_or_throw(nullptr, folder, nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr);
  return bound;
}

Mount::Mount(Mount&& other) noexcept : at_(std::exchange(other.at_, {})) {}

Mount::~Mount() {
  if (!at_.empty()) ::umount2(at_.c_str(), MNT_DETACH);
}

}  // namespace tf::testing
