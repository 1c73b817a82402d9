// The job heartbeat short of memory: a handler of a task that fails ends that task (the job it
// serves is told at once) while the runtime's thread serves on, a stop whose wake-up cannot be
// posted still gives the job back within the agent's drain bound, the news of a stop needs no
// memory at all, and a wait that cannot register is left by every notification.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <thread>

#include "heartbeat_fixture.hpp"
#include "nightweave_core/agent/job_heartbeat.hpp"
#include "tf/testing/alloc_faults.hpp"
#include "tf/testing/thread_start.hpp"
#include "tf_fakes/scheduler.hpp"

namespace {

namespace agent = nightweave_core::agent;
namespace af = tf::testing::alloc_faults;
using namespace std::chrono_literals;

// The agent's drain bound (the transport's drain_timeout), within which a job's slot comes back.
constexpr std::chrono::milliseconds kDrainBound = 8s;

using heartbeat_fixture::task_for;

TEST(HeartbeatShortOfMemory, AFailingHandlerEndsItsTaskAndTheThreadServesOn) {
  tf_fakes::FakeScheduler scheduler;
  // The runtime's threads are the ones the switch reaches.
  auto runtime = std::make_shared<agent::HeartbeatRuntime>(1, [](std::function<void()> body) {
    return std::thread([body = std::move(body)] {
      af::opt_in_this_thread();
      body();
    });
  });
  af::fail_next(1000, af::Scope::opted_in);
  {
    agent::JobHeartbeat failing(task_for(scheduler, "failing", 0.02), runtime);
    // Told at once that its task ended, not after the stop's bound.
    EXPECT_TRUE(tf::testing::ends_within_bound([&] { failing.stop(); }, agent::kHeartbeatStopBound / 2));
  }
  af::stop();
  EXPECT_GT(af::failures(), 0u);
  EXPECT_TRUE(scheduler.counters_for("failing").empty());

  agent::JobHeartbeat later(task_for(scheduler, "later", 0.02), runtime);
  ASSERT_TRUE(scheduler.wait_for_heartbeats("later", 2));
  EXPECT_EQ(runtime->threads(), 1u);
}

TEST(HeartbeatShortOfMemory, AStopWhoseWakeUpIsLostGivesTheJobBackWithinTheDrainBound) {
  tf_fakes::FakeScheduler scheduler;
  auto runtime = std::make_shared<agent::HeartbeatRuntime>(1);
  auto heartbeat = std::make_shared<agent::JobHeartbeat>(task_for(scheduler, "lost", 0.3), runtime);
  ASSERT_TRUE(scheduler.wait_for_heartbeats("lost", 1));  // the task waits for its next interval
  // The stop's thread cannot get memory for the task's wake-up.
  EXPECT_TRUE(tf::testing::ends_within_bound(
      [heartbeat] {
        af::FailHere short_of_memory;
        heartbeat->stop();
      },
      kDrainBound));
}

// Neither the stopping thread nor the runtime's thread can get any memory: the task still hears of
// the stop at once, not at its next interval nor at the stop's bound.
TEST(HeartbeatShortOfMemory, AStopReachesAWaitingTaskWithoutAnyMemory) {
  tf_fakes::FakeScheduler scheduler;
  auto runtime = std::make_shared<agent::HeartbeatRuntime>(1, [](std::function<void()> body) {
    return std::thread([body = std::move(body)] {
      af::opt_in_this_thread();
      body();
    });
  });
  agent::HeartbeatTask task = task_for(scheduler, "waiting", 3600.0);
  const std::shared_ptr<agent::Notify> stop = task.stop;
  auto heartbeat = std::make_shared<agent::JobHeartbeat>(std::move(task), runtime);
  while (stop->waiting() == 0) std::this_thread::yield();  // the task waits for its interval
  af::fail_every_nth(1, af::Scope::opted_in);
  EXPECT_TRUE(tf::testing::ends_within_bound(
      [heartbeat] {
        af::FailHere short_of_memory;
        heartbeat->stop();
      },
      agent::kHeartbeatStopBound / 2));
  af::stop();
  EXPECT_TRUE(scheduler.counters_for("waiting").empty());
}

// A subscription whose registration fails part way (each of its allocations in turn) leaves no
// waiter behind: the notifications then fire, and store their permits, as if it had never been.
TEST(HeartbeatShortOfMemory, ASubscriptionThatCannotRegisterIsLeftByEveryNotification) {
  for (std::uint64_t nth = 1; nth <= 6; ++nth) {
    SCOPED_TRACE(nth);
    agent::Notify stop;
    agent::Notify kill;
    bool failed = false;
    af::opt_in_this_thread();
    af::fail_every_nth(nth, af::Scope::opted_in);
    try {
      agent::Notify::Subscription s({&stop, &kill}, [](std::size_t) {});
      af::stop();
      af::opt_out_this_thread();
    } catch (const std::bad_alloc&) {
      af::stop();
      af::opt_out_this_thread();
      failed = true;
    }
    if (!failed) continue;  // every allocation came before the nth
    EXPECT_EQ(stop.waiting(), 0u);
    EXPECT_EQ(kill.waiting(), 0u);
    stop.notify_one();
    EXPECT_TRUE(agent::Notify::wait_any({&stop}, 0s).has_value());
  }
}

}  // namespace
