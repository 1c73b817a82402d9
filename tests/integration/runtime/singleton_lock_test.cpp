// The single-instance lock with real processes: stale files, a live holder, and twenty launches
// at once.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <memory>
#include <optional>

#include "bundle_fixture.hpp"
#include "support.hpp"
#include "tarn_runtime_manager/singleton_lock.hpp"
#include "tf/platform/process.hpp"
#include "tf/testing/log_capture.hpp"
#include "tf/testing/thread_start.hpp"

namespace tarn_runtime_manager {
namespace {
namespace fs = std::filesystem;
using namespace tarn_runtime_manager::testing;

class SingletonLock : public ::testing::Test {
 protected:
  tf::testing::TempDir dir{"tf-singleton"};
  fs::path lock = dir.path() / "instance.lock";
  const std::string own = std::to_string(::getpid());

  // A launch that takes the lock as soon as GO exists and keeps it until STOP exists.
  struct Probe {
    tf::platform::Child child;
    fs::path result;
  };
  Probe launch(const std::string& name) {
    tf::platform::SpawnOptions options;
    options.program = TF_SINGLETON_PROBE;
    Probe p{{}, dir.path() / ("result-" + name)};
    options.args = {lock.string(), p.result.string(), (dir.path() / "go").string(), (dir.path() / "stop").string()};
    auto child = tf::platform::spawn(options);
    EXPECT_TRUE(child.ok());
    p.child = std::move(child).value();
    return p;
  }
  std::string result_of(const Probe& p) {
    std::string text;
    eventually([&] {
      text = read_file(p.result);
      return !text.empty();
    });
    return text;
  }
  void go() { std::ofstream(dir.path() / "go") << ""; }
  void stop() { std::ofstream(dir.path() / "stop") << ""; }
  std::vector<std::string> folder_entries() {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir.path())) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST_F(SingletonLock, StaleTextsAreReplacedWithOurPid) {
  // A live process that does not hold the lock: the pid it names does not matter.
  tf::platform::SpawnOptions sleeper;
  sleeper.program = "/bin/sleep";
  sleeper.args = {"1000"};
  auto live = tf::platform::spawn(sleeper);
  ASSERT_TRUE(live.ok());
  const std::string live_pid = std::to_string(live->pid());

  const std::string texts[] = {"abc",     "-5",          "", "0", "1", "4294967295", own, own + "\n", live_pid + "\n",
                               "12345\n", "+" + live_pid};
  for (const auto& text : texts) {
    SCOPED_TRACE("lock file text: \"" + text + "\"");
    std::ofstream(lock) << text;
    EXPECT_EQ(acquire_singleton_lock(lock), std::nullopt);
    EXPECT_EQ(read_file(lock), own);
    release_singleton_lock(lock);
    EXPECT_FALSE(fs::exists(lock));
  }
  EXPECT_TRUE(folder_entries().empty()) << "no temporary file is left behind";
}

TEST_F(SingletonLock, LiveHolderIsReportedAndItsFileKept) {
  go();
  Probe holder = launch("holder");
  ASSERT_EQ(result_of(holder), "held");
  const auto holder_pid = static_cast<std::uint32_t>(holder.child.pid());
  EXPECT_EQ(read_file(lock), std::to_string(holder_pid));

  EXPECT_EQ(acquire_singleton_lock(lock), holder_pid);
  release_singleton_lock(lock);  // we do not hold it: nothing happens
  EXPECT_EQ(read_file(lock), std::to_string(holder_pid));

  stop();
  ASSERT_TRUE(holder.child.wait().ok());
  EXPECT_FALSE(fs::exists(lock)) << "the holder removes its file on release";
  EXPECT_EQ(acquire_singleton_lock(lock), std::nullopt);
  EXPECT_EQ(read_file(lock), own);
  release_singleton_lock(lock);
}

TEST_F(SingletonLock, FileOfAHolderThatDiedIsStale) {
  go();
  Probe holder = launch("holder");
  ASSERT_EQ(result_of(holder), "held");
  ASSERT_TRUE(holder.child.kill().ok());
  ASSERT_TRUE(holder.child.wait().ok());
  ASSERT_TRUE(fs::exists(lock));  // a crash leaves the file

  EXPECT_EQ(acquire_singleton_lock(lock), std::nullopt);
  EXPECT_EQ(read_file(lock), own);
  release_singleton_lock(lock);
}

TEST_F(SingletonLock, MissingFolderMeansNoLockAndNoFile) {
  const fs::path missing = dir.path() / "nope" / "instance.lock";
  EXPECT_EQ(acquire_singleton_lock(missing), std::nullopt);
  EXPECT_FALSE(fs::exists(missing));
  release_singleton_lock(missing);
  EXPECT_TRUE(folder_entries().empty());
}

// What is not a regular file at the lock's place is never waited on: a FIFO, a link (to a device or
// to a file elsewhere, which is left as it was) or an empty folder is removed with a line saying so
// and the lock is ours; a folder with something in it stays, and the launch goes on without the
// lock, saying so. Each acquisition runs on a thread of its own with a generous bound.
TEST_F(SingletonLock, WhatIsNotARegularFileIsRemovedOrLeftWithALineNeverWaitedOn) {
  const fs::path elsewhere = dir.path() / "elsewhere";
  struct Case {
    const char* what;
    std::function<void()> make;
    bool held;         // the lock taken afresh, else going on without it
    std::string line;  // the line's end, after the path
  };
  const Case cases[] = {
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(lock.c_str(), 0600), 0); }, true,
       ": not a regular file: a FIFO; removed it, taking the lock afresh\n"},
      {"a link to /dev/zero", [&] { fs::create_symlink("/dev/zero", lock); }, true,
       ": not a regular file: a link; removed it, taking the lock afresh\n"},
      {"a link to a file elsewhere", [&] { fs::create_symlink(elsewhere, lock); }, true,
       ": not a regular file: a link; removed it, taking the lock afresh\n"},
      {"an empty folder", [&] { fs::create_directory(lock); }, true,
       ": Is a directory (os error 21); removed it, taking the lock afresh\n"},
      {"a folder with something in it",
       [&] {
         fs::create_directory(lock);
         std::ofstream(lock / "kept") << "x";
       },
       false, ": Is a directory (os error 21); it stays, going on without the lock\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::ofstream(elsewhere) << "untouched";
    c.make();
    tf::testing::LogCapture log;
    auto holder = std::make_shared<std::optional<std::optional<std::uint32_t>>>();
    ASSERT_TRUE(
        tf::testing::ends_within_bound([holder, path = lock] { holder->emplace(acquire_singleton_lock(path)); }));
    EXPECT_EQ(**holder, std::nullopt);
    const std::string text = log.text();
    EXPECT_EQ(text, "[tallowfinch] single-instance lock " + lock.string() + c.line);
    EXPECT_EQ(read_file(elsewhere), "untouched");
    if (c.held) {
      EXPECT_FALSE(fs::is_symlink(lock));
      EXPECT_EQ(read_file(lock), own);
    } else {
      EXPECT_TRUE(fs::is_directory(lock));
    }
    release_singleton_lock(lock);
    std::error_code ec;
    fs::remove_all(lock, ec);
  }
}

TEST_F(SingletonLock, ReleaseRemovesOnlyTheFileWeHold) {
  ASSERT_EQ(acquire_singleton_lock(lock), std::nullopt);
  // Someone replaces the file behind our back.
  fs::remove(lock);
  std::ofstream(lock) << "999";
  release_singleton_lock(lock);
  EXPECT_EQ(read_file(lock), "999");
}

TEST_F(SingletonLock, TwentyLaunchesAtOnceLeaveExactlyOne) {
  std::vector<Probe> probes;
  for (int i = 0; i < 20; ++i) probes.push_back(launch(std::to_string(i)));
  go();
  std::vector<std::string> results;
  for (auto& p : probes) results.push_back(result_of(p));

  std::vector<std::uint32_t> holders;
  for (std::size_t i = 0; i < probes.size(); ++i) {
    if (results[i] == "held") holders.push_back(static_cast<std::uint32_t>(probes[i].child.pid()));
  }
  ASSERT_EQ(holders.size(), 1u) << "holders among 20 launches";
  EXPECT_EQ(read_file(lock), std::to_string(holders[0]));
  for (const auto& r : results) {
    if (r != "held") {
      EXPECT_EQ(r, "other " + std::to_string(holders[0]));
    }
  }
  stop();
  for (auto& p : probes) ASSERT_TRUE(p.child.wait().ok());
  EXPECT_FALSE(fs::exists(lock));
  for (const auto& name : folder_entries()) {
    EXPECT_TRUE(name == "go" || name == "stop" || name.rfind("result-", 0) == 0) << "left behind: " << name;
  }
}

}  // namespace
}  // namespace tarn_runtime_manager
