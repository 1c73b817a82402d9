/*
 * Finds the application bundle around an executable by checking the two folder names above it.
 */
#include "core/running_bundle.hpp"

#include <system_error>

namespace tallowfinch::core {

std::optional<std::filesystem::path> bundle_of_executable(const std::filesystem::path& executable) {
  std::filesystem::path macos = executable.parent_path();
  if (macos.filename() != "MacOS") return std::nullopt;
  std::filesystem::path contents = macos.parent_path();
  // For "/Applications/A.app/Contents/MacOS/a" this gives "/Applications/A.app"; a bare
  // "Contents/MacOS/a" has no parent above "Contents", so none.
  if (contents.filename() != "Contents" || !contents.has_parent_path()) return std::nullopt;
  return contents.parent_path();
}

std::optional<std::filesystem::path> running_bundle_path() {
  std::error_code ec;
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  // Any error reading the link gives none.
  if (ec) return std::nullopt;
  return bundle_of_executable(exe);
}

}  // namespace tallowfinch::core
