/*
 * Resolves the user's home, data and config folders. An environment variable counts only when it
 * holds an absolute path. Otherwise home comes from the password entry of the current user id, and
 * data and config fall back to .local/share and .config under it.
 */
#include "tf/platform/user_folders.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <vector>

namespace tf::platform {
namespace {

std::optional<std::filesystem::path> absolute_variable(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || value[0] != '/') return std::nullopt;
  return std::filesystem::path(value);
}

std::optional<std::filesystem::path> password_database_home() {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // When sysconf gives no size hint (-1 or 0), a 16384-byte buffer holds the entry's strings.
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) {
    return std::nullopt;
  }
  if (found->pw_dir == nullptr || found->pw_dir[0] != '/') return std::nullopt;
  return std::filesystem::path(found->pw_dir);
}

}  // namespace

std::filesystem::path home_folder() {
  if (auto home = absolute_variable("HOME")) return *home;
  // kNoHomeFolder is the last resort when neither source yields an absolute path.
  return password_database_home().value_or(std::filesystem::path(kNoHomeFolder));
}

std::filesystem::path data_home() {
  if (auto data = absolute_variable("XDG_DATA_HOME")) return *data;
  return home_folder() / ".local" / "share";
}

std::filesystem::path config_home() {
  if (auto config = absolute_variable("XDG_CONFIG_HOME")) return *config;
  return home_folder() / ".config";
}

}  // namespace tf::platform
