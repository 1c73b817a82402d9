// The job heartbeat short of memory: a handler of a task that fails ends that task (the job it
// serves is told at once) while the runtime's thread serves on, a stop whose wake-up is lost still
// gives the job back within the agent's drain bound, the news of a stop needs no memory at all, a
// heartbeat thread that starts as memory runs out is never dropped running, and a wait that cannot
// register is left by every notification.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "heartbeat_fixture.hpp"
#include "job_fixture.hpp"
#include "nightweave_core/agent/executor.hpp"
#include "nightweave_core/agent/job_heartbeat.hpp"
#include "nightweave_core/agent/node_runtime.hpp"
#include "nightweave_core/agent_server/http_transport.hpp"
#include "tf/testing/alloc_faults.hpp"
#include "tf/testing/held_calls.hpp"
#include "tf/testing/log_capture.hpp"
#include "tf/testing/thread_start.hpp"
#include "tf_fakes/scheduler.hpp"

namespace {

namespace agent = nightweave_core::agent;
namespace af = tf::testing::alloc_faults;
using namespace std::chrono_literals;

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

// A stop whose news never reaches the task: the runtime's fault point loses it, so the task never
// hears of the stop and waits on for its interval (an hour), as when a wake-up is lost. The job
// still ends: the stop's wait ends by its bound, which says so, and the job is answered (its slot
// given back) within the agent's drain bound, since the stop's bound is below it. Nothing here is
// timed: with the bound replaced by an unbounded wait the job never ends (the guard below gives up
// on it after 30 s), and the line says that the bound, not the task, ended the stop's wait.
TEST(HeartbeatShortOfMemory, AStopWhoseWakeUpIsLostGivesTheJobBackWithinTheDrainBound) {
  EXPECT_LT(agent::kHeartbeatStopBound, nightweave_core::agent_server::TransportLimits{}.drain_timeout);
  auto node = std::make_shared<job_fixture::Node>();
  node->config.heartbeat_interval_secs = 3600.0;
  // The inference waits until the heartbeat task waits for its interval: the job's stop comes only
  // then, to a task that has subscribed to it.
  node->runtime.hold_generate();
  auto lost = std::make_shared<std::atomic<int>>(0);
  agent::HeartbeatFaults faults;
  faults.lose_news = [lost] {
    ++*lost;
    return true;
  };
  faults.wait_armed = [node] { node->runtime.release_generate(); };
  auto env = std::make_shared<agent::JobEnvironment>(node->environment());
  env->heartbeats = std::make_shared<agent::HeartbeatRuntime>(1, nullptr, faults);
  auto request = std::make_shared<agent::RunRequest>(node->request(R"({"prompt":"answered all the same"})"));
  auto runtime = std::make_shared<agent::NodeRuntime>();
  using Outcome = tf::Result<nightweave_core::receipts::SignedReceipt, agent::RunError>;
  auto got = std::make_shared<std::optional<Outcome>>();
  tf::testing::LogCapture log;
  ASSERT_TRUE(tf::testing::ends_within_bound([node, env, request, runtime, got] {
    got->emplace(agent::execute_job(node->config, *runtime, *request, *env));
  }));
  log.stop();
  // The job was answered, its receipt booked.
  ASSERT_TRUE(got->has_value() && (*got)->ok());
  ASSERT_TRUE((**got)->sealed_output_b64);
  EXPECT_EQ(job_fixture::open_b64(*(**got)->sealed_output_b64, node->caller), "answered all the same");
  EXPECT_EQ(runtime->snapshot().receipts_written, 1u);
  // The stop's news reached the task's fault point once and was lost there; what ended the stop's
  // wait was its bound.
  EXPECT_EQ(lost->load(), 1);
  const std::string bound_line = "[tallowfinch] job heartbeat did not end within " +
                                 std::to_string(agent::kHeartbeatStopBound.count()) +
                                 " ms of its stop; the job goes on without it\n";
  const std::vector<std::string> lines = log.lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), bound_line), 1) << log.text();
}

// The runtime's threads are the ones the allocation faults' switch reaches.
std::shared_ptr<agent::HeartbeatRuntime> opted_in_runtime(agent::HeartbeatFaults faults = {}) {
  return std::make_shared<agent::HeartbeatRuntime>(
      1,
      [](std::function<void()> body) {
        return std::thread([body = std::move(body)] {
          af::opt_in_this_thread();
          body();
        });
      },
      std::move(faults));
}

// Neither the stopping thread nor the runtime's thread can get any memory, the shortage begun only
// once the task has armed its wait for the interval (an hour; the task is held where it armed it
// while the shortage begins): the stop still reaches the task, through the wait it cancels, and the
// task ends by it. So the task leaves its wait, and nothing asks for memory: not the task (a
// failure of its own would have), not the stop (its bound's line would have).
TEST(HeartbeatShortOfMemory, AStopReachesAWaitingTaskWithoutAnyMemory) {
  tf_fakes::FakeScheduler scheduler;
  auto held = std::make_shared<tf::testing::HeldCalls>();
  auto armed = std::make_shared<std::atomic<int>>(0);
  agent::HeartbeatFaults faults;
  faults.wait_armed = [held, armed] {
    if (++*armed == 1) held->enter();
  };
  auto runtime = opted_in_runtime(faults);
  agent::HeartbeatTask task = task_for(scheduler, "waiting", 3600.0);
  const std::shared_ptr<agent::Notify> stop = task.stop;
  auto heartbeat = std::make_shared<agent::JobHeartbeat>(std::move(task), runtime);
  ASSERT_TRUE(held->all_inside(1));  // the task's wait is armed; the task is held there
  EXPECT_EQ(stop->waiting(), 1u);
  const std::uint64_t failures_before = af::failures();
  af::fail_every_nth(1, af::Scope::opted_in);  // from now on the runtime's thread gets no memory
  held->release();
  ASSERT_TRUE(tf::testing::ends_within_bound([heartbeat] {
    af::FailHere short_of_memory;
    heartbeat->stop();
  }));
  af::stop();
  EXPECT_EQ(stop->waiting(), 0u);  // the task ended: it left its wait
  EXPECT_EQ(af::failures(), failures_before);
  EXPECT_EQ(armed->load(), 1);  // it never waited again
  EXPECT_TRUE(scheduler.counters_for("waiting").empty());
}

// A runtime of up to five threads whose starter, once armed, makes the calling thread's next
// allocation fail right after the thread it starts is running: where the handles' vector grows (at
// the 1st, 2nd, 3rd and 5th thread) that allocation was the growth, and the started thread was
// dropped running, ending the process. Now the room is made before the start: every started thread
// is kept and serves, and the failure lands on the task's own begin, which ends that task alone.
TEST(HeartbeatThreadShortOfMemory, AFailedAllocationAsAThreadStartsDropsNoThread) {
  constexpr std::size_t kThreads = 5;
  for (std::size_t k = 1; k <= kThreads; ++k) {
    SCOPED_TRACE("the failure comes as thread " + std::to_string(k) + " starts");
    tf_fakes::FakeScheduler scheduler;
    auto armed = std::make_shared<std::atomic<bool>>(false);
    auto runtime = std::make_shared<agent::HeartbeatRuntime>(kThreads, [armed](std::function<void()> body) {
      std::thread started(std::move(body));
      if (armed->exchange(false)) af::fail_next(1, af::Scope::opted_in);
      return started;
    });
    std::vector<std::unique_ptr<agent::JobHeartbeat>> jobs;
    // The earlier jobs' tasks stay alive (a long interval), so each later job needs a thread of its own.
    for (std::size_t i = 1; i < k; ++i) {
      jobs.push_back(
          std::make_unique<agent::JobHeartbeat>(task_for(scheduler, "job-" + std::to_string(i), 3600.0), runtime));
    }
    ASSERT_EQ(runtime->threads(), k - 1);
    const std::uint64_t failures_before = af::failures();
    af::opt_in_this_thread();
    armed->store(true);
    std::unique_ptr<agent::JobHeartbeat> last;
    try {
      last = std::make_unique<agent::JobHeartbeat>(task_for(scheduler, "last", 0.02), runtime);
    } catch (const std::bad_alloc&) {
    }
    af::stop();
    af::opt_out_this_thread();
    EXPECT_EQ(af::failures(), failures_before + 1);
    EXPECT_EQ(runtime->threads(), k);  // the thread started was kept
    if (last) {
      EXPECT_TRUE(tf::testing::ends_within_bound([&last] { last->stop(); }, agent::kHeartbeatStopBound / 2));
    }
    // The threads serve on: a later job on this runtime beats.
    jobs.push_back(std::make_unique<agent::JobHeartbeat>(task_for(scheduler, "later", 0.02), runtime));
    EXPECT_TRUE(scheduler.wait_for_heartbeats("later", 2));
    EXPECT_TRUE(tf::testing::ends_within_bound([&jobs] { jobs.clear(); }, agent::kHeartbeatStopBound / 2));
  }
}

// A thread whose start cannot get memory (std::thread's own state, say) is a thread that cannot be
// started: a later job's task is served by the threads there are, and with none the job runs
// without heartbeats; the start's failure never reaches the job.
TEST(HeartbeatThreadShortOfMemory, AThreadStartWithoutMemoryLeavesTheTaskToTheThreadsThereAre) {
  tf_fakes::FakeScheduler scheduler;
  auto starts = std::make_shared<std::atomic<int>>(0);
  // The first start succeeds; every later one finds no memory.
  auto runtime = std::make_shared<agent::HeartbeatRuntime>(4, [starts](std::function<void()> body) {
    if (starts->fetch_add(1) > 0) throw std::bad_alloc();
    return std::thread(std::move(body));
  });
  std::unique_ptr<agent::JobHeartbeat> first;
  std::unique_ptr<agent::JobHeartbeat> second;
  ASSERT_NO_THROW(first = std::make_unique<agent::JobHeartbeat>(task_for(scheduler, "first", 0.02), runtime));
  ASSERT_NO_THROW(second = std::make_unique<agent::JobHeartbeat>(task_for(scheduler, "second", 0.02), runtime));
  EXPECT_EQ(starts->load(), 2);
  EXPECT_EQ(runtime->threads(), 1u);
  EXPECT_TRUE(scheduler.wait_for_heartbeats("first", 2));
  EXPECT_TRUE(scheduler.wait_for_heartbeats("second", 2));  // on the first job's thread
  EXPECT_TRUE(tf::testing::ends_within_bound([&] {
    first->stop();
    second->stop();
  }));

  auto none = std::make_shared<agent::HeartbeatRuntime>(
      4, [](std::function<void()>) -> std::thread { throw std::bad_alloc(); });
  std::unique_ptr<agent::JobHeartbeat> alone;
  ASSERT_NO_THROW(alone = std::make_unique<agent::JobHeartbeat>(task_for(scheduler, "alone", 0.02), none));
  EXPECT_TRUE(tf::testing::ends_within_bound([&] { alone->stop(); }));  // ended at once: nothing waits
  EXPECT_EQ(none->threads(), 0u);
  EXPECT_TRUE(scheduler.counters_for("alone").empty());
}

// A heartbeat begun and stopped on a runtime that starts its thread, with each allocation of the
// beginning thread failing in turn (every m-th): the beginning either fails with std::bad_alloc or
// begins, and its stop returns; no thread is ever dropped running.
TEST(HeartbeatThreadShortOfMemory, EachAllocationInTurnAsAHeartbeatBeginsOnARuntimeThatStartsAThread) {
  tf_fakes::FakeScheduler scheduler;
  bool completed_unhurt = false;
  for (std::uint64_t m = 1; m <= 200 && !completed_unhurt; ++m) {
    SCOPED_TRACE(m);
    auto runtime = std::make_shared<agent::HeartbeatRuntime>(2);
    agent::HeartbeatTask task = task_for(scheduler, "job-" + std::to_string(m), 0.02);
    const std::uint64_t failures_before = af::failures();
    af::opt_in_this_thread();
    af::fail_every_nth(m, af::Scope::opted_in);
    std::unique_ptr<agent::JobHeartbeat> heartbeat;
    try {
      heartbeat = std::make_unique<agent::JobHeartbeat>(std::move(task), runtime);
    } catch (const std::bad_alloc&) {
    }
    af::stop();
    af::opt_out_this_thread();
    completed_unhurt = heartbeat != nullptr && af::failures() == failures_before;
    EXPECT_LE(runtime->threads(), 1u);
    if (heartbeat) {
      EXPECT_TRUE(tf::testing::ends_within_bound([&heartbeat] { heartbeat->stop(); }));
    }
  }
  EXPECT_TRUE(completed_unhurt);  // some m came after the beginning's last allocation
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
