#pragma once
// Fake host tools: small shell scripts in a private folder that becomes the whole search path, so
// the probe runs them exactly as it would run the real ones.

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "tf/testing/env.hpp"
#include "tf/testing/files.hpp"
#include "tf/testing/temp_dir.hpp"

namespace tf::testing {

// A tool that prints `out` and exits with `status`.
inline std::string prints(const std::string& out, int status = 0) {
  std::string quoted;
  for (char c : out) {
    if (c == '\'') quoted += "'\\''";
    else quoted += c;
  }
  return "printf '%s' '" + quoted + "'\nexit " + std::to_string(status) + "\n";
}

// A tool that never ends on its own.
inline std::string hangs() { return "exec /bin/sleep 600\n"; }

class FakeToolDir {
 public:
  FakeToolDir() : dir_(root_.path() / "bin") {
    std::filesystem::create_directories(dir_);
    env_.set("PATH", dir_.string());
  }
  FakeToolDir(const FakeToolDir&) = delete;
  FakeToolDir& operator=(const FakeToolDir&) = delete;

  void add(const std::string& name, const std::string& body) {
    const auto path = dir_ / name;
    write_file(path, "#!/bin/sh\n" + body);
    ::chmod(path.c_str(), 0755);
  }
  void remove(const std::string& name) { std::filesystem::remove(dir_ / name); }
  std::filesystem::path scratch() const { return root_.path(); }

 private:
  TempDir root_{"tf-hardware"};
  std::filesystem::path dir_;
  tf::testing::ScopedEnv env_;
};

}  // namespace tf::testing
