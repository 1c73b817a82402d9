// A heartbeat thread that cannot start: nothing waits for it. The job runs without heartbeats and
// answers, its heartbeat's end returns at once, and a later job whose start succeeds has its
// heartbeats again. The starts are made to fail through the runtime's thread starter.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "job_fixture.hpp"
#include "nightweave_core/agent/executor.hpp"
#include "nightweave_core/agent/job_heartbeat.hpp"

namespace {

using namespace job_fixture;
using namespace std::chrono_literals;

// A starter whose starts fail while `fail` says so for that start (counted from 0).
agent::ThreadStarter starter(std::function<bool(int)> fail, std::shared_ptr<std::atomic<int>> starts) {
  return [fail = std::move(fail), starts = std::move(starts)](std::function<void()> body) {
    if (fail(starts->fetch_add(1))) {
      throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again), "thread");
    }
    return std::thread(std::move(body));
  };
}

// Runs `step` on a thread of its own and waits for it within a generous bound. A step that hangs
// is left behind (its thread detached, what it uses kept alive by the caller's shared pointers):
// the test fails instead of hanging.
bool ends_within_bound(std::function<void()> step) {
  auto done = std::make_shared<std::promise<void>>();
  auto ended = done->get_future();
  std::thread([done, step = std::move(step)] {
    step();
    done->set_value();
  }).detach();
  return ended.wait_for(30s) == std::future_status::ready;
}

agent::HeartbeatTask task_for(const Node& node, std::string job_id) {
  agent::HeartbeatTask t;
  t.scheduler_url = node.scheduler.base_url();
  t.job_id = std::move(job_id);
  t.interval_secs = 0.02;
  t.backend_ok = std::make_shared<agent::BackendFlag>(true);
  t.kill = std::make_shared<agent::Notify>();
  return t;
}

TEST(HeartbeatThreadStart, AHeartbeatWithoutAThreadEndsAtOnceAndTheNextJobTriesAgain) {
  struct Case {
    std::string name;
    std::function<bool(int)> fail;
    // For the first heartbeat and the second one, begun after the first has ended.
    bool first_beats;
    bool second_beats;
    std::size_t threads_after;
  };
  const std::vector<Case> cases = {
      {"no start ever succeeds", [](int) { return true; }, false, false, 0},
      {"the first start fails, the next succeeds", [](int n) { return n == 0; }, false, true, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto node = std::make_shared<Node>();
    auto starts = std::make_shared<std::atomic<int>>(0);
    auto runtime = std::make_shared<agent::HeartbeatRuntime>(2, starter(c.fail, starts));
    for (const auto& [job, beats] : {std::pair{std::string("job-a"), c.first_beats}, {"job-b", c.second_beats}}) {
      SCOPED_TRACE(job);
      auto heartbeat = std::make_shared<agent::JobHeartbeat>(task_for(*node, job), runtime);
      if (beats) {
        EXPECT_TRUE(node->scheduler.wait_for_heartbeats(job, 2));
      }
      ASSERT_TRUE(ends_within_bound([heartbeat, node, runtime] { heartbeat->stop(); }));
      if (!beats) {
        EXPECT_EQ(heartbeat->progress(), 0u);
      }
    }
    EXPECT_EQ(runtime->threads(), c.threads_after);
  }
}

TEST(HeartbeatThreadStart, AJobWhoseHeartbeatCannotStartIsAnsweredWithoutHeartbeats) {
  for (const bool through_sandbox : {true, false}) {
    SCOPED_TRACE(through_sandbox ? "through the sandbox" : "direct");
    auto node = std::make_shared<Node>();
    node->config.heartbeat_interval_secs = 0.02;
    auto env = std::make_shared<agent::JobEnvironment>(node->environment(through_sandbox));
    env->heartbeats = std::make_shared<agent::HeartbeatRuntime>(
        2, starter([](int) { return true; }, std::make_shared<std::atomic<int>>(0)));
    auto request = std::make_shared<agent::RunRequest>(node->request(R"({"prompt":"answered all the same"})"));
    auto runtime = std::make_shared<agent::NodeRuntime>();
    auto got = std::make_shared<std::optional<tf::Result<nightweave_core::receipts::SignedReceipt, agent::RunError>>>();
    ASSERT_TRUE(ends_within_bound([node, env, request, runtime, got] {
      got->emplace(agent::execute_job(node->config, *runtime, *request, *env));
    }));
    ASSERT_TRUE(got->has_value() && (*got)->ok());
    ASSERT_TRUE((**got)->sealed_output_b64);
    EXPECT_EQ(open_b64(*(**got)->sealed_output_b64, node->caller), "answered all the same");
    EXPECT_TRUE(node->scheduler.counters_for("job-1").empty());
    EXPECT_EQ(runtime->snapshot().receipts_written, 1u);
  }
}

}  // namespace
