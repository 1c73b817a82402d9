// A job up to the end of its inference against the stand-in runtime and scheduler: every failure
// kind in the order the steps meet them, the model, prompt and options a job runs with, the
// direct path's request, and the heartbeats beside a running model.
#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "job_fixture.hpp"
#include "tf/json.hpp"

namespace {

using namespace job_fixture;
using namespace std::chrono_literals;

TEST(JobRun, ModelPromptAndInputAsTheJobNamesThem) {
  struct Case {
    std::string payload;
    tf::json::Value caps;
    std::string model;
    std::string prompt;
  };
  const std::vector<Case> cases = {
      {R"({"prompt":"hi"})", {{"model", "mistral"}}, "mistral", "hi"},
      {R"({"prompt":"hi"})", nullptr, "llama3.2", "hi"},
      {R"({"model":7,"prompt":"hi"})", {{"model", "mistral"}}, "mistral", "hi"},
      {R"({"model":"","prompt":"a b"})", {{"model", "mistral"}}, "", "a b"},
      {R"({"model":"phi3:mini","prompt":3})", nullptr, "phi3:mini", ""},
      {R"([1,2])", {{"model", 5}}, "llama3.2", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    Node node;
    auto r = node.request(c.payload);
    r.caps = c.caps;
    auto got = agent::run_job(node.config, r, node.environment());
    ASSERT_TRUE(got.ok()) << got.error().text;
    EXPECT_EQ(got->model, c.model);
    EXPECT_EQ(got->prompt, c.prompt);
    EXPECT_EQ(std::string(got->input.begin(), got->input.end()), c.payload);
    EXPECT_EQ(got->caller_key, node.caller.public_key);
    EXPECT_EQ(got->result["response"], c.prompt);  // the stand-in echoes the prompt
  }
}

TEST(JobRun, OptionsAsTheRuntimeReceivesThem) {
  Node node;
  auto r = node.request(R"({"prompt":"p","options":{"seed":7,"num_predict":-1,"top_k":5,"temperature":0.5}})");
  r.pinned_seed = 42;
  auto direct = agent::run_job(node.config, r, node.environment(false));
  ASSERT_TRUE(direct.ok()) << direct.error().text;
  EXPECT_EQ(direct->requested.seed, 42);
  EXPECT_EQ(direct->applied.seed, 42);
  EXPECT_EQ(node.runtime.requests("/api/generate").back().body,
            R"({"keep_alive":"30m","model":"llama3.2","options":{"num_ctx":4096,"num_predict":-1,"seed":42,)"
            R"("temperature":0.5,"top_k":5},"prompt":"p","stream":false})");

  // Through the sandbox a negative budget is passed as 0.
  auto boxed = agent::run_job(node.config, r, node.environment(true));
  ASSERT_TRUE(boxed.ok());
  auto sent = tf::json::parse(node.runtime.requests("/api/generate").back().body);
  ASSERT_TRUE(sent.ok());
  EXPECT_EQ(tf::json::to_text((*sent)["options"]), R"({"num_predict":0})");
}

TEST(JobRun, DirectBodyWritesAFloatThatIsNotFiniteAsNull) {
  nightweave_core::inference::InferenceOptions o;
  o.temperature = std::numeric_limits<float>::infinity();
  o.top_p = 0.7f;
  const auto body = agent::direct_generate_body("m", "p", o);
  EXPECT_EQ(tf::json::to_text(body["options"]),
            R"({"num_ctx":4096,"num_predict":512,"temperature":null,"top_p":0.699999988079071})");
}

TEST(JobRun, OutputTokensAsTheRuntimeCountsThem) {
  const std::vector<std::pair<std::string, std::int32_t>> cases = {
      {R"({"eval_count":5})", 5},
      {R"({"eval_count":0})", 0},
      {R"({"eval_count":-3})", -3},
      {R"({"eval_count":12.0})", 1},
      {R"({"eval_count":"7"})", 1},
      {R"({"eval_count":4294967297})", 1},  // the low 32 bits
      {R"({"eval_count":2147483648})", -2147483648},
      {R"({"eval_count":18446744073709551615})", 1},  // above the signed range
      {R"({})", 1},
      {R"([])", 1},
  };
  for (const auto& [reply, tokens] : cases) {
    auto v = tf::json::parse(reply);
    ASSERT_TRUE(v.ok());
    EXPECT_EQ(agent::output_tokens_of(*v), tokens) << reply;
  }

  // Through the sandbox the result counts the output's words, at least one.
  Node node;
  node.runtime.set_generate(200, R"({"response":"","eval_count":9})");
  auto empty = agent::run_job(node.config, node.request(R"({"prompt":"p"})"), node.environment());
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(tf::json::to_text(empty->result), R"({"eval_count":1,"response":""})");
  node.runtime.set_generate(200, R"({"response":"three small words"})");
  auto three = agent::run_job(node.config, node.request(R"({"prompt":"p"})"), node.environment());
  ASSERT_TRUE(three.ok());
  EXPECT_EQ(three->result["eval_count"], 3);
}

// A job whose model does not answer until the stand-in is released.
std::future<tf::Result<agent::RanJob, agent::RunError>> start_held_job(Node& node, std::string job_id) {
  node.runtime.hold_generate();
  return std::async(std::launch::async, [&node, job_id] {
    return agent::run_job(node.config, node.request(R"({"prompt":"slow"})", job_id), node.environment());
  });
}

TEST(JobRun, HeartbeatsWhileTheModelRunsAndNoneAfter) {
  Node node;
  auto job = start_held_job(node, "slow job");
  ASSERT_TRUE(node.scheduler.wait_for_heartbeats("slow job", 3));
  node.runtime.release_generate();
  auto got = job.get();
  ASSERT_TRUE(got.ok()) << got.error().text;
  const auto counters = node.scheduler.counters_for("slow job");
  EXPECT_EQ(counters, (std::vector<std::int64_t>{1, 2, 3}));
  std::this_thread::sleep_for(1500ms);  // more than an interval: a task still alive would send a fourth
  EXPECT_EQ(node.scheduler.counters_for("slow job"), counters);
  EXPECT_EQ(node.scheduler.requests()[0].target, "/v1/jobs/slow%20job/heartbeat");
  EXPECT_EQ(node.scheduler.requests()[0].body, R"({"progress_counter":1})");
}

TEST(JobRun, ClearedBackendFlagEndsTheHeartbeatsButNotTheJob) {
  Node node;
  auto job = start_held_job(node, "job-h");
  ASSERT_TRUE(node.scheduler.wait_for_heartbeats("job-h", 1));
  node.config.backend_ok->set(false);
  std::this_thread::sleep_for(1500ms);  // the next tick finds the flag off and ends the task
  node.runtime.release_generate();
  EXPECT_TRUE(job.get().ok());
  EXPECT_EQ(node.scheduler.counters_for("job-h"), std::vector<std::int64_t>{1});
}

TEST(JobRun, NoSchedulerNoHeartbeats) {
  Node node;
  node.config.scheduler_url.reset();
  node.config.heartbeat_interval_secs = 0.01;
  auto job = start_held_job(node, "job-n");
  ASSERT_TRUE(node.runtime.wait_for_generate_requests(1));
  std::this_thread::sleep_for(100ms);
  node.runtime.release_generate();
  EXPECT_TRUE(job.get().ok());
  EXPECT_TRUE(node.scheduler.heartbeats().empty());
}

}  // namespace
