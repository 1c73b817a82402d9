#pragma once
// Temporary folders and fixture bundles for the install guard tests.

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "tf/testing/files.hpp"
#include "tf/testing/temp_dir.hpp"

namespace tallowfinch::install_guard::testing {

using tf::testing::TempDir;
using tf::testing::read_file;
using tf::testing::write_file;

inline const char* kIdentifierPlist =
    "<plist><dict><key>CFBundleIdentifier</key><string>com.olvendra.tallowfinch.cockpit</string></dict></plist>\n";

// A bundle folder with an Info.plist (the identifier's by default) and an executable.
inline void make_bundle(const std::filesystem::path& bundle, const std::string& plist = kIdentifierPlist) {
  write_file(bundle / "Contents" / "Info.plist", plist);
  write_file(bundle / "Contents" / "MacOS" / "tallowfinch", "#!/bin/sh\nexit 0\n");
  std::filesystem::permissions(bundle / "Contents" / "MacOS" / "tallowfinch", std::filesystem::perms::owner_all);
}

}  // namespace tallowfinch::install_guard::testing
