// One real run of the startup reaper inside a private PID namespace: members left by crashed
// copies of the application are stopped (TERM, then KILL for one that ignores TERM); a running
// copy's member, another bundle's member and unrelated processes are left alone.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <set>

#include "bundle_fixture.hpp"
#include "support.hpp"
#include "tarn_runtime_manager/process_table.hpp"
#include "tf/platform/process.hpp"
#include "tf/testing/child.hpp"
#include "tf/testing/fake_tools.hpp"
#include "tf/testing/files.hpp"

namespace tarn_runtime_manager {
namespace {
namespace fs = std::filesystem;
using namespace tarn_runtime_manager::testing;
using tf::json::Value;

class Reaper : public ::testing::Test {
 protected:
  tf::testing::BundleFixture fx;
  fs::path report = fx.root() / "report.jsonl";
  std::vector<tf::platform::Child> apps;

  // Starts a copy of the application (the stand-in) that starts one member; with crash set the
  // copy exits right away, leaving its member behind.
  void app_starting(const fs::path& bundle, const fs::path& member, const std::string& arg, bool crash,
                    std::vector<std::pair<std::string, std::string>> env = {}) {
    tf::platform::SpawnOptions options;
    options.program = bundle / "Contents" / "MacOS" / "tallowfinch";
    options.args = {"--spawn", member.string(), arg};
    options.env = std::move(env);
    options.env.emplace_back("FAKE_MEMBER_REPORT", report.string());
    options.env.emplace_back("FAKE_MEMBER_NO_LISTEN", "1");
    if (crash) options.env.emplace_back("FAKE_APP_EXIT", "1");
    auto child = tf::platform::spawn(options);
    ASSERT_TRUE(child.ok()) << child.error().display();
    apps.push_back(std::move(child).value());
  }

  Value start_of(const std::string& role, const fs::path& exe) {
    for (auto& v : read_report(report)) {
      if (v.value("role", "") == role && v["argv"][0] == exe.string()) return v;
    }
    return nullptr;
  }
};

TEST_F(Reaper, StopsLeftoversOfThisBundleOnly) {
  const fs::path other = fx.copy_bundle("Other");
  const fs::path other_engine = other / "Contents/Resources/tf-engine/tf-engine";

  app_starting(fx.bundle(), fx.engine(), "node", /*crash=*/true, {{"FAKE_MEMBER_GRANDCHILD", "node"}});
  app_starting(fx.bundle(), fx.ollama(), "serve", /*crash=*/true, {{"FAKE_MEMBER_IGNORE_TERM", "ollama"}});
  app_starting(fx.bundle(), fx.engine(), "scheduler", /*crash=*/false);
  app_starting(other, other_engine, "8901", /*crash=*/true);
  tf::platform::SpawnOptions unrelated;
  unrelated.program = "/bin/sleep";
  unrelated.arg0 = fx.engine().string();  // names the bundle, runs something else
  unrelated.args = {"1000"};
  unrelated.new_process_group = true;
  auto sleeper = tf::platform::spawn(unrelated);
  ASSERT_TRUE(sleeper.ok());

  // Wait until every member runs and every crashed copy has gone.
  ASSERT_EQ(wait_for_starts(report, 8).size(), 8u);  // four copies, four members
  for (auto& app : apps) (void)app.try_wait();
  Value node, ollama, scheduler, foreign;
  ASSERT_TRUE(eventually([&] {
    node = start_of("node", fx.engine());
    ollama = start_of("ollama", fx.ollama());
    scheduler = start_of("scheduler", fx.engine());
    foreign = start_of("engine", other_engine);
    return !node.is_null() && !ollama.is_null() && !scheduler.is_null() && !foreign.is_null();
  }));
  ASSERT_TRUE(eventually([&] {
    // The crashed copies have ended, so their members now belong to the namespace's first process.
    return apps[0].try_wait().ok() && apps[1].try_wait().ok() && apps[3].try_wait().ok() && apps[0].reaped() &&
           apps[1].reaped() && apps[3].reaped();
  }));
  const auto node_pid = node["pid"].get<std::uint32_t>();
  const auto grandchild = node["grandchild"].get<std::uint32_t>();
  const auto ollama_pid = ollama["pid"].get<std::uint32_t>();
  const auto scheduler_pid = scheduler["pid"].get<std::uint32_t>();
  const auto foreign_pid = foreign["pid"].get<std::uint32_t>();
  const auto running_app = static_cast<std::uint32_t>(apps[2].pid());
  EXPECT_EQ(scheduler["ppid"].get<std::uint32_t>(), running_app);

  auto stopped = reap_stale_bundle_processes(fx.bundle().string());
  EXPECT_EQ(std::set<std::uint32_t>(stopped.begin(), stopped.end()),
            (std::set<std::uint32_t>{node_pid, grandchild, ollama_pid}));

  EXPECT_TRUE(eventually([&] { return gone(node_pid) && gone(grandchild) && gone(ollama_pid); }));
  auto terms = term_events(report);
  EXPECT_NE(std::find(terms.begin(), terms.end(), ollama_pid), terms.end()) << "TERM first, KILL after it was ignored";

  for (auto pid : {scheduler_pid, foreign_pid, running_app, static_cast<std::uint32_t>(sleeper->pid())}) {
    EXPECT_TRUE(pid_alive(pid)) << pid;
  }
  // Running it again finds nothing more to do.
  EXPECT_TRUE(reap_stale_bundle_processes(fx.bundle().string()).empty());
}

TEST(ProcessCommand, ReadsTheCommandLineThroughPs) {
  tf::platform::SpawnOptions options;
  options.program = "/bin/sleep";
  options.args = {"1000"};
  auto child = tf::platform::spawn(options);
  ASSERT_TRUE(child.ok());
  EXPECT_EQ(process_command(static_cast<std::uint32_t>(child->pid())), "/bin/sleep 1000");
  (void)child->kill();
  (void)child->wait();
  EXPECT_EQ(process_command(static_cast<std::uint32_t>(child->pid())), std::nullopt);
}

// A ps that never answers holds the reaper no longer than its bound, and is not left running.
TEST(ProcessCommand, APsThatHangsIsCutOffAndEnded) {
  tf::testing::FakeToolDir tools;  // the whole search path for the test
  const fs::path pids = tools.scratch() / "ps.pids";
  tools.add("ps", "echo $$ >> '" + pids.string() + "'\n" + tf::testing::hangs());
  const auto command = process_command(static_cast<std::uint32_t>(::getpid()));
  const auto table = system_processes().process_table();
  EXPECT_EQ(command, std::nullopt);
  EXPECT_TRUE(table.empty());
  std::istringstream started(tf::testing::read_file(pids));
  int count = 0;
  for (pid_t pid; started >> pid; ++count) EXPECT_TRUE(tf::testing::process_ended(pid)) << pid;
  EXPECT_EQ(count, 2);
}

}  // namespace
}  // namespace tarn_runtime_manager
