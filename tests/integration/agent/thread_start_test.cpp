// A heartbeat thread that cannot start: nothing waits for it. The job runs without heartbeats and
// answers, its heartbeat's end returns at once, and a later job whose start succeeds has its
// heartbeats again. The starts are made to fail through the runtime's thread starter.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "job_fixture.hpp"
#include "nightweave_core/agent/executor.hpp"
#include "nightweave_core/agent/job_heartbeat.hpp"
#include "tf/testing/thread_start.hpp"

namespace {

using namespace job_fixture;

using tf::testing::ends_within_bound;
using tf::testing::thread_starter;
using tf::testing::ThreadStarts;

agent::HeartbeatTask task_for(const Node& node, std::string job_id) {
  agent::HeartbeatTask t;
  t.scheduler_url = node.scheduler.base_url();
  t.job_id = std::move(job_id);
  t.interval_secs = 0.02;
  t.backend_ok = std::make_shared<agent::BackendFlag>(true);
  t.kill = std::make_shared<agent::Notify>();
  return t;
}

// fail receives each start's index, so n == 0 fails only the first start; threads_after counts
// only starts that succeeded.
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
    auto runtime =
        std::make_shared<agent::HeartbeatRuntime>(2, thread_starter(c.fail, std::make_shared<ThreadStarts>()));
    // The second job begins only after the first job's stop has returned.
    for (const auto& [job, beats] : {std::pair{std::string("job-a"), c.first_beats}, {"job-b", c.second_beats}}) {
      SCOPED_TRACE(job);
      auto heartbeat = std::make_shared<agent::JobHeartbeat>(task_for(*node, job), runtime);
      if (beats) {
        EXPECT_TRUE(node->scheduler.wait_for_heartbeats(job, 2));
      }
      // The lambda holds shared pointers, so the heartbeat, node and runtime stay alive if stop
      // outlasts the bound.
      ASSERT_TRUE(ends_within_bound([heartbeat, node, runtime] { heartbeat->stop(); }));
      if (!beats) {
        EXPECT_EQ(heartbeat->progress(), 0u);
      }
    }
    EXPECT_EQ(runtime->threads(), c.threads_after);
  }
}

// Every start fails on both paths, yet the job must still be answered with a signed receipt, its
// output sealed to the caller, and no heartbeats recorded for it.
TEST(HeartbeatThreadStart, AJobWhoseHeartbeatCannotStartIsAnsweredWithoutHeartbeats) {
  for (const bool through_sandbox : {true, false}) {
    SCOPED_TRACE(through_sandbox ? "through the sandbox" : "direct");
    auto node = std::make_shared<Node>();
    node->config.heartbeat_interval_secs = 0.02;
    auto env = std::make_shared<agent::JobEnvironment>(node->environment(through_sandbox));
    // Replaces the environment's heartbeat runtime with one whose thread starts always fail.
    env->heartbeats = std::make_shared<agent::HeartbeatRuntime>(
        2, thread_starter([](int) { return true; }, std::make_shared<ThreadStarts>()));
    auto request = std::make_shared<agent::RunRequest>(node->request(R"({"prompt":"answered all the same"})"));
    auto runtime = std::make_shared<agent::NodeRuntime>();
    auto got = std::make_shared<std::optional<tf::Result<nightweave_core::receipts::SignedReceipt, agent::RunError>>>();
    ASSERT_TRUE(ends_within_bound([node, env, request, runtime, got] {
      got->emplace(agent::execute_job(node->config, *runtime, *request, *env));
    }));
    ASSERT_TRUE(got->has_value() && (*got)->ok());
    ASSERT_TRUE((**got)->sealed_output_b64);
    // The echo script returns the prompt, so the opened output equals the prompt text.
    EXPECT_EQ(open_b64(*(**got)->sealed_output_b64, node->caller), "answered all the same");
    EXPECT_TRUE(node->scheduler.counters_for("job-1").empty());
    EXPECT_EQ(runtime->snapshot().receipts_written, 1u);
  }
}

}  // namespace
