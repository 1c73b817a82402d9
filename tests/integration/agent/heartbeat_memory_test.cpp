// The job heartbeat short of memory: a handler of a task that fails ends that task (the job it
// serves is told at once) while the runtime's thread serves on, and a stop whose wake-up cannot be
// posted still gives the job back within the agent's drain bound.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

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

agent::HeartbeatTask task_for(const tf_fakes::FakeScheduler& scheduler, std::string job_id, double interval) {
  agent::HeartbeatTask t;
  t.scheduler_url = scheduler.base_url();
  t.job_id = std::move(job_id);
  t.interval_secs = interval;
  t.backend_ok = std::make_shared<agent::BackendFlag>(true);
  t.kill = std::make_shared<agent::Notify>();
  t.progress = std::make_shared<agent::ProgressCounter>();
  t.stop = std::make_shared<agent::Notify>();
  return t;
}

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

}  // namespace
