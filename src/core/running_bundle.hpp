#pragma once
#include <filesystem>
#include <optional>

namespace tallowfinch::core {
// The application bundle this executable runs from: the executable's folder must be named
// "MacOS", its parent "Contents", and the parent of that is the bundle. Not canonicalised.
std::optional<std::filesystem::path> running_bundle_path();
// The same rule for a given executable path.
std::optional<std::filesystem::path> bundle_of_executable(const std::filesystem::path& executable);
}  // namespace tallowfinch::core
