#include "bundle_fixture.hpp"

#include <fstream>
#include <string>

namespace tf::testing {
namespace fs = std::filesystem;

namespace {

constexpr const char* kInfoPlist = R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
  <key>CFBundleExecutable</key>
  <string>tallowfinch</string>
  <key>CFBundleIdentifier</key>
  <string>com.olvendra.tallowfinch</string>
  <key>CFBundleName</key>
  <string>tallowFinch</string>
  <key>CFBundleShortVersionString</key>
  <string>0.1.0</string>
  <key>CFBundleVersion</key>
  <string>0.1.0</string>
</dict>
</plist>
)";

// Parent folders are made first because copy_file does not create them. overwrite_existing lets a
// second layout over the same path replace earlier copies. The permissions call then replaces
// whatever mode the source had with one that anyone can execute.
void install_executable(const fs::path& from, const fs::path& to) {
  fs::create_directories(to.parent_path());
  fs::copy_file(from, to, fs::copy_options::overwrite_existing);
  fs::permissions(to, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                          fs::perms::others_exec);
}

}  // namespace

fs::path fake_member_path() { return TF_FAKE_MEMBER_PATH; }

void lay_out_bundle(const fs::path& bundle, const BundleOptions& options) {
  const fs::path contents = bundle / "Contents";
  fs::create_directories(contents / "MacOS");
  fs::create_directories(contents / "Resources");
  std::ofstream(contents / "Info.plist") << kInfoPlist;
  install_executable(options.main_binary.empty() ? fake_member_path() : options.main_binary,
                     contents / "MacOS" / "tallowfinch");
  if (options.with_ollama) install_executable(fake_member_path(), contents / "Resources" / "ollama-runtime" / "ollama");
  if (options.with_engine) install_executable(fake_member_path(), contents / "Resources" / "tf-engine" / "tf-engine");
}

// dir_ is built before the body runs, so bundle() already points into the temporary folder when
// the layout is written.
BundleFixture::BundleFixture(BundleOptions options) : dir_("tf-bundle") { lay_out_bundle(bundle(), options); }

fs::path BundleFixture::copy_bundle(std::string_view parent) const {
  const fs::path target = root() / parent / "tallowFinch.app";
  fs::create_directories(target.parent_path());
  // copy_symlinks keeps any link in the bundle as a link instead of copying what it points to.
  fs::copy(bundle(), target, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  return target;
}

}  // namespace tf::testing
