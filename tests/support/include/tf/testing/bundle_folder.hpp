#pragma once
// Fixture bundles for the install guard tests: a bundle folder with an Info.plist and an executable.

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "tf/testing/files.hpp"
#include "tf/testing/temp_dir.hpp"

namespace tf::testing {

inline const char* kIdentifierPlist =
    "<plist><dict><key>CFBundleIdentifier</key><string>com.olvendra.tallowfinch.cockpit</string></dict></plist>\n";

// A bundle folder with an Info.plist (the identifier's by default) and an executable.
inline void make_bundle(const std::filesystem::path& bundle, const std::string& plist = kIdentifierPlist) {
  write_file(bundle / "Contents" / "Info.plist", plist);
  write_file(bundle / "Contents" / "MacOS" / "tallowfinch", "#!/bin/sh\nexit 0\n");
  std::filesystem::permissions(bundle / "Contents" / "MacOS" / "tallowfinch", std::filesystem::perms::owner_all);
}

}  // namespace tf::testing
