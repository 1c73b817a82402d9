// The stack's waits and its lock under a quit: a restart waits for its member's port without the
// stack's lock, so the exit's steps never wait on it; and every wait of the stack (a restart's
// readiness wait, the power supervisor's pause between looks) and every bounded tool run wakes at a
// stop, whatever asked for it.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include "stack/power_supervisor.hpp"
#include "stack/stop_request.hpp"
#include "stack/supervisor.hpp"
#include "tf/platform/bounded_run.hpp"
#include "tf/platform/process.hpp"
#include "tf/testing/log_capture.hpp"
#include "tf/testing/temp_dir.hpp"
#include "tf/testing/wait.hpp"

namespace tallowfinch::stack {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Only a bound against a hang; nothing here is judged by its speed.
constexpr auto kHang = 60s;

// One member that runs (a sleeper leading its own process group) and waits up to an hour for its
// port, whose readiness check is a seam: the first look is reported (`first_look`), and every look
// waits until `hold` lets it go, then answers `answers`.
struct HeldStack {
  HeldStack(const fs::path& dir, bool answers) {
    StackMember m;
    m.name = "engine";
    m.run_dir = dir / "run" / "engine";
    m.spec.binary = "/bin/sleep";
    m.spec.binary_path = "/bin/sleep";
    m.spec.args = {"1000"};
    m.spec.port = 1;
    m.port = 1;
    m.ready_wait_secs = 3600;
    stack->members.push_back(std::move(m));
    stack->handles.resize(1);
    auto looked = std::make_shared<std::promise<void>>();
    first_look = looked->get_future();
    stack->port_answers = [looked, once = std::make_shared<std::once_flag>(), held = hold.get_future().share(),
                           answers](const StackMember&) {
      std::call_once(*once, [&looked] { looked->set_value(); });
      (void)held.wait_for(kHang);
      return answers;
    };
  }

  std::shared_ptr<StackSupervisor> stack = std::make_shared<StackSupervisor>();
  std::promise<void> hold;
  std::future<void> first_look;
};

// The exit's steps while the power supervisor's restart of a member waits for its port (held at
// the readiness check): marking the stack stopping, stopping the members (the one being waited for
// included) and emptying the slots all go ahead without waiting for the restart; the restart then
// gives up without putting anything back.
TEST(StackWait, TheExitDoesNotWaitOnARestartsReadinessWait) {
  tf::testing::TempDir dir{"tf-stack-wait"};
  tf::testing::LogCapture log;
  // Once let go the port answers, so that even a restart that kept the lock across its wait ends.
  HeldStack held(dir.path(), true);
  std::thread power([stack = held.stack] { sweep_stack(*stack); });
  ASSERT_EQ(held.first_look.wait_for(kHang), std::future_status::ready) << log.text();

  auto exit_steps = std::async(std::launch::async, [stack = held.stack] {
    pid_t member = 0;
    {
      std::lock_guard lock(stack->mutex);
      if (stack->handles[0]) member = static_cast<pid_t>(stack->handles[0]->pid);
    }
    mark_stack_stopping(*stack);
    shutdown_stack(*stack, core::Executor::pools());
    return member;
  });
  const bool exit_went_ahead = exit_steps.wait_for(kHang) == std::future_status::ready;
  held.hold.set_value();  // the restart's readiness check answers from now on
  power.join();
  ASSERT_TRUE(exit_went_ahead) << "the exit waited on the restart\n" << log.text();

  const pid_t member = exit_steps.get();
  ASSERT_GT(member, 0) << "the restart's member was not in its slot while it was waited for";
  EXPECT_FALSE(tf::platform::process_exists(member));
  EXPECT_FALSE(held.stack->handles[0]);
  EXPECT_FALSE(fs::exists(held.stack->members[0].run_dir / "runtime.lock"));
  EXPECT_NE(log.text().find("[tallowfinch] resweep: restarting engine\n[tallowfinch] started engine (pid=" +
                            std::to_string(member) + ", port=1) ready="),
            std::string::npos)
      << log.text();
  // Stopping: the next sweep restarts nothing.
  sweep_stack(*held.stack);
  EXPECT_FALSE(held.stack->handles[0]);
}

// What asks for the stop: a signal (through the watcher) or a quit without one, which the window's
// close, the page closing it and an exit asked of the shell all come to.
enum class Source { sigterm, sigint, quit };

// In a process of its own (the stop is process-wide and one-way): a restart waiting for its
// member's port and the power supervisor's loop pausing between looks (an hour each), then the stop
// from `source`. Status 0 when both waits gave up; 1 when one still waits after the bound.
[[noreturn]] void a_stop_wakes_every_wait(Source source) {
  prepare_termination_signals();
  if (!start_signal_watcher(core::Executor::pools())) std::_Exit(2);
  tf::testing::TempDir dir{"tf-stack-wait"};
  HeldStack held(dir.path(), false);
  held.hold.set_value();  // every look answers at once that nothing listens: the pauses between looks wait
  auto restart = std::async(std::launch::async, [stack = held.stack] { sweep_stack(*stack); });

  std::promise<void> pausing;
  auto paused = pausing.get_future();
  PowerLoop loop;
  loop.tick = std::chrono::hours(1);
  loop.now = [&pausing, first = std::make_shared<std::atomic_flag>()] {
    if (!first->test_and_set()) pausing.set_value();
    return boot_clock_now();
  };
  loop.sweep = [] {};
  loop.support_dir = dir.path();
  auto power = std::async(std::launch::async, [&loop] { run_power_loop(loop); });

  if (held.first_look.wait_for(kHang) != std::future_status::ready ||
      paused.wait_for(kHang) != std::future_status::ready) {
    std::_Exit(3);
  }
  switch (source) {
    case Source::sigterm: ::kill(::getpid(), SIGTERM); break;
    case Source::sigint: ::kill(::getpid(), SIGINT); break;
    case Source::quit: request_quit(); break;
  }
  const bool woke =
      restart.wait_for(kHang) == std::future_status::ready && power.wait_for(kHang) == std::future_status::ready;
  if (!woke) std::_Exit(1);
  shutdown_stack(*held.stack, core::Executor::pools());
  std::_Exit(0);
}

// Every way a stop is asked for.
const struct {
  const char* name;
  Source source;
} kStopSources[] = {{"SIGTERM", Source::sigterm}, {"SIGINT", Source::sigint}, {"quit", Source::quit}};

TEST(StackWaitDeathTest, AStopFromAnySourceWakesTheRestartAndThePause) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const auto& c : kStopSources) {
    EXPECT_EXIT(a_stop_wakes_every_wait(c.source), ::testing::ExitedWithCode(0), "") << c.name;
  }
}

// In a process of its own: the tool runs handed to the stop as the start-up hands them, a bounded
// run (an hour's bound) of a tool that never ends by itself, then the stop from `source`. Status 0
// when the run gave its tool up at the stop (the tool ended by the stop's SIGTERM); 1 when the run
// still waits after the bound.
[[noreturn]] void a_stop_ends_the_tool_runs(Source source) {
  prepare_termination_signals();
  if (!start_signal_watcher(core::Executor::pools())) std::_Exit(2);
  tf::platform::ToolRuns runs;
  end_tool_runs_at_stop(runs);
  tf::platform::SpawnOptions tool;
  tool.program = "/bin/sleep";
  tool.args = {"1000"};
  auto run = std::async(std::launch::async,
                        [&runs, tool] { return tf::platform::run_bounded(tool, std::chrono::hours(1), runs); });
  if (!tf::testing::eventually([&runs] { return !runs.groups().empty(); }, kHang)) std::_Exit(3);
  switch (source) {
    case Source::sigterm: ::kill(::getpid(), SIGTERM); break;
    case Source::sigint: ::kill(::getpid(), SIGINT); break;
    case Source::quit: request_quit(); break;
  }
  if (run.wait_for(kHang) != std::future_status::ready) std::_Exit(1);
  const auto ran = run.get();
  const bool ended_at_the_stop =
      ran.ok() && ran->in_time && ran->status && ran->status->signaled() && ran->status->signal() == SIGTERM;
  std::_Exit(ended_at_the_stop ? 0 : 4);
}

TEST(StackWaitDeathTest, AStopFromAnySourceEndsTheToolRuns) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const auto& c : kStopSources) {
    EXPECT_EXIT(a_stop_ends_the_tool_runs(c.source), ::testing::ExitedWithCode(0), "") << c.name;
  }
}

}  // namespace
}  // namespace tallowfinch::stack
