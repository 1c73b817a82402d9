// The parallel shutdown of the stack: every member gets TERM at once, so a member that ignores
// TERM (and is killed after its grace period) does not hold up the others.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bundle_fixture.hpp"
#include "stack/supervisor.hpp"
#include "tf/platform/process.hpp"
#include "tf/testing/fake_app.hpp"
#include "tf/testing/thread_start.hpp"
#include "tf/testing/wait.hpp"

namespace tallowfinch::stack {
namespace {

namespace fs = std::filesystem;

// The three members started from the fixture's engine; `env` is given to each. Their pids, or an
// empty list (with a failure recorded) when one did not start.
std::vector<pid_t> start_three_members(const tf::testing::BundleFixture& fx, StackSupervisor& s,
                                       const std::vector<std::pair<std::string, std::string>>& env) {
  const std::pair<const char*, std::uint16_t> roles[] = {{"scheduler", 9000}, {"node", 9100}, {"8901", 8901}};
  for (const auto& [arg, port] : roles) {
    StackMember m;
    m.name = arg;
    m.run_dir = fx.root() / "run" / arg;
    m.spec.binary = fx.engine();
    m.spec.binary_path = fx.engine().string();
    m.spec.args = {arg};
    m.spec.env = env;
    m.spec.app_version = "0.1.0";
    m.spec.port = port;
    m.port = port;
    m.ready_wait_secs = 20;
    s.members.push_back(std::move(m));
  }
  s.handles.resize(3);
  for (std::size_t i = 0; i < 3; ++i) start_stack_member(s, i);
  std::vector<pid_t> pids;
  for (auto& h : s.handles) {
    EXPECT_TRUE(h);
    if (!h) return {};
    pids.push_back(static_cast<pid_t>(h->pid));
  }
  return pids;
}

TEST(ParallelShutdown, MemberIgnoringTermDoesNotDelayTheOthers) {
  tf::testing::BundleFixture fx;
  StackSupervisor s;
  const std::vector<pid_t> pids = start_three_members(fx, s, {{"FAKE_MEMBER_IGNORE_TERM", "scheduler"}});
  ASSERT_EQ(pids.size(), 3u);

  mark_stack_stopping(s);
  std::thread stopper([&] { shutdown_stack(s, core::Executor::pools()); });
  // The first slot ignores TERM; in a one-after-another shutdown the other two would still run
  // while it is waited for. Stopped in parallel, they are gone while it still lives.
  EXPECT_TRUE(tf::testing::eventually(
      [&] { return !tf::platform::process_exists(pids[1]) && !tf::platform::process_exists(pids[2]); },
      std::chrono::seconds(60), [] { std::this_thread::sleep_for(std::chrono::milliseconds(2)); }));
  EXPECT_TRUE(tf::platform::process_exists(pids[0]));
  stopper.join();

  for (pid_t pid : pids) EXPECT_FALSE(tf::platform::process_exists(pid));
  for (const auto& m : s.members) EXPECT_FALSE(fs::exists(m.run_dir / "runtime.lock")) << m.name;
  for (const auto& h : s.handles) EXPECT_FALSE(h);
}

// No thread of the stop can start (the executor's thread starter refuses): every member is stopped
// on the calling thread instead, nothing waits for a thread that never started, the slots empty.
TEST(ParallelShutdown, MembersWhoseThreadCannotStartAreStoppedOnTheCallingThread) {
  tf::testing::BundleFixture fx;
  StackSupervisor s;
  const std::vector<pid_t> pids = start_three_members(fx, s, {});
  ASSERT_EQ(pids.size(), 3u);

  auto asked = std::make_shared<std::vector<std::string>>();
  const core::Executor refusing =
      tf::testing::inline_executor().with_thread_starter(tf::testing::refusing_thread_starter(asked));
  mark_stack_stopping(s);
  shutdown_stack(s, refusing);

  EXPECT_EQ(*asked, std::vector<std::string>(3, "tf-member-stop"));
  for (pid_t pid : pids) EXPECT_FALSE(tf::platform::process_exists(pid));
  for (const auto& m : s.members) EXPECT_FALSE(fs::exists(m.run_dir / "runtime.lock")) << m.name;
  for (const auto& h : s.handles) EXPECT_FALSE(h);
}

}  // namespace
}  // namespace tallowfinch::stack
