#pragma once
// Temporary folders and fixture bundles for the install guard tests.

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace tallowfinch::install_guard::testing {

class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "tf-guard-test-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

inline void write_file(const std::filesystem::path& p, const std::string& text) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline const char* kIdentifierPlist =
    "<plist><dict><key>CFBundleIdentifier</key><string>com.olvendra.tallowfinch.cockpit</string></dict></plist>\n";

// A bundle folder with an Info.plist (the identifier's by default) and an executable.
inline void make_bundle(const std::filesystem::path& bundle, const std::string& plist = kIdentifierPlist) {
  write_file(bundle / "Contents" / "Info.plist", plist);
  write_file(bundle / "Contents" / "MacOS" / "tallowfinch", "#!/bin/sh\nexit 0\n");
  std::filesystem::permissions(bundle / "Contents" / "MacOS" / "tallowfinch", std::filesystem::perms::owner_all);
}

}  // namespace tallowfinch::install_guard::testing
