#pragma once
// A tallowFinch.app bundle in a temporary folder, laid out as the application finds it:
//
//   ROOT/tallowFinch.app/Contents/Info.plist
//   ROOT/tallowFinch.app/Contents/MacOS/tallowfinch                      the application (default: the stand-in
//                                                                          member, which plays it by this name)
//   ROOT/tallowFinch.app/Contents/Resources/ollama-runtime/ollama        the stand-in member (model runtime)
//   ROOT/tallowFinch.app/Contents/Resources/tf-engine/tf-engine          the stand-in member (engine roles)
//
// Each is a copy of the file, not a link, so the process table and /proc/PID/exe show paths inside the
// bundle. copy_bundle() adds more copies of the whole bundle under ROOT; the folder ROOT and
// everything in it are removed when the fixture is destroyed.
//
//   tf::testing::BundleFixture fx;                       // or BundleFixture({.main_binary = real_app})
//   spawn fx.engine() with "scheduler" ...
//   auto other = fx.copy_bundle("Downloads");            // ROOT/Downloads/tallowFinch.app

#include <filesystem>
#include <string_view>

#include "tf/testing/temp_dir.hpp"

namespace tf::testing {

// The built stand-in member program.
std::filesystem::path fake_member_path();

struct BundleOptions {
  // What becomes Contents/MacOS/tallowfinch; empty: the stand-in member.
  std::filesystem::path main_binary;
  bool with_ollama = true;
  bool with_engine = true;
};

class BundleFixture {
 public:
  explicit BundleFixture(BundleOptions options = {});

  const std::filesystem::path& root() const { return dir_.path(); }
  std::filesystem::path bundle() const { return root() / "tallowFinch.app"; }
  std::filesystem::path macos_dir() const { return bundle() / "Contents" / "MacOS"; }
  std::filesystem::path main_binary() const { return macos_dir() / "tallowfinch"; }
  std::filesystem::path ollama() const { return bundle() / "Contents" / "Resources" / "ollama-runtime" / "ollama"; }
  std::filesystem::path engine() const { return bundle() / "Contents" / "Resources" / "tf-engine" / "tf-engine"; }

  // A copy of the whole bundle at ROOT/parent/tallowFinch.app (modes kept); returns its path.
  std::filesystem::path copy_bundle(std::string_view parent) const;

 private:
  TempDir dir_;
};

// Lays out a bundle at the given path (used by BundleFixture; handy for bundles elsewhere).
void lay_out_bundle(const std::filesystem::path& bundle, const BundleOptions& options);

}  // namespace tf::testing
