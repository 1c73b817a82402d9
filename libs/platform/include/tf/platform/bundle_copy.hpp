#pragma once
// Copying an application bundle and verifying the copy.
//
// The build writes a manifest into the bundle ("Contents/Resources/bundle-manifest.txt"): one line
// per regular file and symbolic link below the bundle folder, tab-separated, sorted by path:
//   file<TAB><sha256 hex><TAB><permission bits, octal><TAB><relative path>
//   link<TAB><link target><TAB><relative path>
// A copy verifies when every listed entry is there with the same kind, digest, permission bits and
// link target, and nothing else is (the manifest itself aside).

#include <filesystem>
#include <optional>
#include <string>

#include "tf/result.hpp"

namespace tf::platform {

inline constexpr const char* kBundleManifestPath = "Contents/Resources/bundle-manifest.txt";

// The manifest text of a bundle folder as it is now (the manifest file itself left out).
Result<std::string, std::string> bundle_manifest_text(const std::filesystem::path& bundle);
// Writes the manifest into the bundle (replacing an older one atomically).
Status<std::string> write_bundle_manifest(const std::filesystem::path& bundle);

// None when the bundle matches its manifest; otherwise what failed, e.g.
// "Contents/MacOS/tallowfinch: contents modified", "<bundle>: the bundle carries no manifest" (none
// there), "<bundle>/Contents/Resources/bundle-manifest.txt: not a regular file: a FIFO" (there but
// not to be read: the read's error) or "Contents/Info.plist: Permission denied (os error 13)".
std::optional<std::string> verify_bundle_manifest(const std::filesystem::path& bundle);

// Copies the bundle folder to `destination` (which must not exist) with "/bin/cp -a", keeping
// permission bits and symbolic links. Error: the launch failure's text, or
// "cp exited with {}" with the exit status ("exit status: 1", "signal: 9").
Status<std::string> copy_bundle_tree(const std::filesystem::path& source, const std::filesystem::path& destination);

}  // namespace tf::platform
