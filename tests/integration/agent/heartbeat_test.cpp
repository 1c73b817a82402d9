// The job heartbeat task against the stand-in scheduler: its URL, its counters, and each way it
// ends.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <future>
#include <memory>
#include <thread>

#include "heartbeat_fixture.hpp"
#include "nightweave_core/agent/job_heartbeat.hpp"
#include "tf/testing/wait.hpp"
#include "tf_fakes/scheduler.hpp"

namespace {

namespace agent = nightweave_core::agent;
using namespace std::chrono_literals;

TEST(JobHeartbeat, UrlEncodesTheJobIdAsOnePathSegment) {
  EXPECT_EQ(agent::job_heartbeat_url("http://s:9000//", "job-1"), "http://s:9000/v1/jobs/job-1/heartbeat");
  EXPECT_EQ(agent::job_heartbeat_url("http://s:9000", "../nodes/x?y=1#z"),
            "http://s:9000/v1/jobs/..%2Fnodes%2Fx%3Fy%3D1%23z/heartbeat");
  EXPECT_EQ(agent::job_heartbeat_url("http://s", "a b\xc3\xa9"), "http://s/v1/jobs/a%20b%C3%A9/heartbeat");
}

using heartbeat_fixture::task_for;

TEST(JobHeartbeat, CountsFromOneAndSendsNothingAfterStop) {
  tf_fakes::FakeScheduler scheduler;
  std::vector<std::int64_t> seen;
  {
    agent::JobHeartbeat heartbeat(task_for(scheduler, "job/7", 0.05));
    ASSERT_TRUE(scheduler.wait_for_heartbeats("job/7", 3));
    heartbeat.stop();
    seen = scheduler.counters_for("job/7");
    EXPECT_EQ(heartbeat.progress(), seen.size());
  }
  ASSERT_GE(seen.size(), 3u);
  for (std::size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i], static_cast<std::int64_t>(i + 1));
  std::this_thread::sleep_for(300ms);  // six intervals: a task still alive would have sent more
  EXPECT_EQ(scheduler.counters_for("job/7"), seen);
  EXPECT_EQ(scheduler.requests()[0].header("content-type"), "application/json");
}

TEST(JobHeartbeat, EndsWithoutSendingInEachQuietCase) {
  tf_fakes::FakeScheduler scheduler;
  struct Case {
    std::string name;
    std::function<void(agent::HeartbeatTask&)> setup;
  };
  const std::vector<Case> cases = {
      {"no scheduler", [](agent::HeartbeatTask& t) { t.scheduler_url.reset(); }},
      {"backend flag off at the first tick", [](agent::HeartbeatTask& t) { t.backend_ok->set(false); }},
      {"stop sent before the first wait", [](agent::HeartbeatTask& t) { t.stop->notify_one(); }},
      {"interval not finite", [](agent::HeartbeatTask& t) { t.interval_secs = std::nan(""); }},
      {"negative interval", [](agent::HeartbeatTask& t) { t.interval_secs = -1; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = task_for(scheduler, c.name, 0.01);
    c.setup(t);
    agent::job_heartbeat_loop(t);  // returns by itself
    EXPECT_EQ(t.progress->value(), 0u);
  }
  EXPECT_TRUE(scheduler.heartbeats().empty());
}

TEST(JobHeartbeat, KillSignalEndsAWaitingTask) {
  tf_fakes::FakeScheduler scheduler;
  auto t = task_for(scheduler, "job-k", 3600);
  auto done = std::async(std::launch::async, [&] { agent::job_heartbeat_loop(t); });
  EXPECT_TRUE(tf::testing::eventually([&] { return t.kill->waiting() > 0; }, 30s));
  t.kill->notify_waiters();
  EXPECT_EQ(done.wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(scheduler.heartbeats().empty());
}

TEST(JobHeartbeat, FailedHeartbeatsAreIgnored) {
  tf_fakes::FakeScheduler scheduler;
  scheduler.set_heartbeat_status(500);
  agent::JobHeartbeat heartbeat(task_for(scheduler, "job-f", 0.02));
  ASSERT_TRUE(scheduler.wait_for_heartbeats("job-f", 2));
  heartbeat.stop();
  EXPECT_EQ(scheduler.counters_for("job-f")[1], 2);
}

// Many jobs' heartbeats on one runtime: each task keeps its own counter, the runtime starts a
// thread only while more tasks run at once than it has threads, and ended tasks leave threads for
// the next jobs.
TEST(HeartbeatRuntime, SharedByJobsWithThreadsOnlyAsTheyRunAtOnce) {
  tf_fakes::FakeScheduler scheduler;
  auto runtime = std::make_shared<agent::HeartbeatRuntime>(4);
  {
    auto quiet = task_for(scheduler, "no scheduler", 0.02);
    quiet.scheduler_url.reset();
    agent::JobHeartbeat heartbeat(quiet, runtime);
  }
  EXPECT_EQ(runtime->threads(), 0u);  // a task with nothing to send needs no thread
  for (int round = 0; round < 3; ++round) {
    const std::string id = "seq-" + std::to_string(round);
    agent::JobHeartbeat heartbeat(task_for(scheduler, id, 0.02), runtime);
    ASSERT_TRUE(scheduler.wait_for_heartbeats(id, 2));
  }
  EXPECT_EQ(runtime->threads(), 1u);
  {
    std::vector<std::unique_ptr<agent::JobHeartbeat>> jobs;
    for (int i = 0; i < 3; ++i) {
      jobs.push_back(
          std::make_unique<agent::JobHeartbeat>(task_for(scheduler, "par-" + std::to_string(i), 0.02), runtime));
    }
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(scheduler.wait_for_heartbeats("par-" + std::to_string(i), 3));
    EXPECT_EQ(runtime->threads(), 3u);
  }
  for (const std::string id : {"seq-0", "seq-1", "seq-2", "par-0", "par-1", "par-2"}) {
    SCOPED_TRACE(id);
    const auto counters = scheduler.counters_for(id);
    for (std::size_t i = 0; i < counters.size(); ++i) EXPECT_EQ(counters[i], static_cast<std::int64_t>(i + 1));
  }
  EXPECT_EQ(runtime->threads(), 3u);  // kept for later jobs
}

// A stop sent while the task's heartbeat is out is kept and ends the task at its next wait; the
// kill signal sent then is missed, and the task goes on until a tick finds the flag off.
TEST(HeartbeatRuntime, StopDuringAHeartbeatIsKeptAndKillIsMissed) {
  tf_fakes::FakeScheduler scheduler;
  auto runtime = std::make_shared<agent::HeartbeatRuntime>(1);
  {
    scheduler.hold_heartbeats();
    auto t = task_for(scheduler, "job-s", 0.01);
    auto stop = t.stop;
    agent::JobHeartbeat heartbeat(t, runtime);
    ASSERT_TRUE(scheduler.wait_for_heartbeats("job-s", 1));
    stop->notify_one();  // the first heartbeat waits for its answer
    scheduler.release_heartbeats();
    heartbeat.stop();
    EXPECT_EQ(heartbeat.progress(), 1u);
    EXPECT_EQ(scheduler.counters_for("job-s"), std::vector<std::int64_t>{1});
  }
  {
    scheduler.hold_heartbeats();
    auto t = task_for(scheduler, "job-k", 0.01);
    auto kill = t.kill;
    auto flag = t.backend_ok;
    agent::JobHeartbeat heartbeat(t, runtime);
    ASSERT_TRUE(scheduler.wait_for_heartbeats("job-k", 1));
    kill->notify_waiters();  // the task waits for its heartbeat's answer, not on the signal
    scheduler.release_heartbeats();
    ASSERT_TRUE(scheduler.wait_for_heartbeats("job-k", 2));  // so it goes on
    flag->set(false);
    // A later tick finds the flag off and ends the task by itself.
    ASSERT_TRUE(tf::testing::eventually([&] { return kill->waiting() == 0; }, 30s));
    const std::size_t sent = scheduler.counters_for("job-k").size();
    heartbeat.stop();
    EXPECT_EQ(heartbeat.progress(), sent);
  }
}

}  // namespace
