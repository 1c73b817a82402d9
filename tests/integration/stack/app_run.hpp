#pragma once
// Runs the real application from a fixture bundle with a private HOME and reads what it left.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "bundle_fixture.hpp"
#include "tf/json.hpp"
#include "tf/testing/child.hpp"
#include "tf/testing/files.hpp"
#include "tf/testing/wait.hpp"

namespace tallowfinch::testing {

namespace fs = std::filesystem;

using tf::testing::read_file;

class AppRun {
 public:
  // `home`: another run's home, to launch a second copy beside it.
  explicit AppRun(std::optional<fs::path> home = std::nullopt)
      : fixture_(tf::testing::BundleOptions{.main_binary = TF_APP_PATH}), home_(std::move(home)) {
    fs::create_directories(this->home());
  }
  ~AppRun() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  fs::path home() const { return home_ ? *home_ : fixture_.root() / "home"; }
  fs::path support() const { return home() / "Library/Application Support/tallowFinch"; }
  fs::path report_path() const { return fixture_.root() / "report.jsonl"; }
  fs::path log_path() const { return fixture_.root() / "app.log"; }
  const tf::testing::BundleFixture& fixture() const { return fixture_; }

  void start(std::map<std::string, std::string> env = {}) {
    env["HOME"] = home().string();
    env["FAKE_MEMBER_REPORT"] = report_path().string();
    // The fixture bundle lives in a temporary folder, where the install guard would offer the move
    // to Applications; these runs are about the stack, so the guard is skipped unless a test says.
    env.try_emplace("TF_SKIP_INSTALL_CHECKS", "1");
    tf::platform::SpawnOptions options;
    options.program = fixture_.main_binary();
    options.env = tf::testing::child_environment({env.begin(), env.end()}, {"TF_", "FAKE_"});
    options.clear_env = true;
    options.stderr_append = log_path();
    auto started = tf::testing::start_child(std::move(options));
    ASSERT_TRUE(started.ok()) << started.error().display();
    pid_ = started->pid;
  }

  // The exit status, or -1 when the application is still running after `limit` (then killed).
  int wait(std::chrono::seconds limit = std::chrono::seconds(150)) {
    if (pid_ <= 0) return -1;
    int status = 0;
    if (!tf::testing::eventually([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, limit)) return -1;
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  int run(std::map<std::string, std::string> env = {}) {
    start(std::move(env));
    return wait();
  }

  void signal(int sig) { ::kill(pid_, sig); }

  std::string log() const { return read_file(log_path()); }

  // Waits until the log holds `needle` `count` times; false when it does not within `limit`.
  bool wait_for_log(const std::string& needle, int count = 1, std::chrono::seconds limit = std::chrono::seconds(90)) {
    return tf::testing::eventually(
        [&] {
          std::string text = log();
          int found = 0;
          for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++found;
          return found >= count;
        },
        limit);
  }

  // One parsed line per member start.
  std::vector<tf::json::Value> starts() const { return starts_in(report_path()); }
  static std::vector<tf::json::Value> starts_in(const fs::path& report) {
    std::vector<tf::json::Value> out;
    std::istringstream in(read_file(report));
    for (std::string line; std::getline(in, line);) {
      if (auto v = tf::json::parse(line)) out.push_back(*v);
    }
    return out;
  }

 private:
  tf::testing::BundleFixture fixture_;
  std::optional<fs::path> home_;
  pid_t pid_ = -1;
};

}  // namespace tallowfinch::testing
