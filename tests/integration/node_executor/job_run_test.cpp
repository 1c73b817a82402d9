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
using Kind = agent::RunError::Kind;
using namespace std::chrono_literals;

// A customer's product that allows only CUSTOMER:customer-c, asked for by a stranger, while the
// node's domain is SELF_DEVICE:owner-1; the policy step refuses it as trust_domain_denied.
void deny_by_policy(agent::RunRequest& r) {
  r.product_id = "product-p";
  r.customer_id = "customer-c";
  r.allowed_trust_domains = {"CUSTOMER:customer-c"};
  r.caller_id = "stranger";
}

// arrange may be null, leaving the request as built; text is the exact error text expected;
// through_sandbox false sends the job down the direct path.
struct FailureCase {
  std::string name;
  std::string payload;
  std::function<void(agent::RunRequest&, Node&)> arrange;
  Kind kind;
  std::string text;
  bool through_sandbox = true;
};

// In the order of the steps that raise them; each row would pass every earlier step.
std::vector<FailureCase> failure_cases() {
  const std::string ok = R"({"model":"llama3.2","prompt":"hello there"})";
  // 8193 one-letter words, more than the sandbox lets into its context.
  std::string words = "w";
  for (int i = 1; i < 8193; ++i) words += " w";
  // A key pair of some other node, for a recipient key and a seal that are not this node's.
  const auto other = crypto::generate_box_pair();
  return {
      {"backend flag off, before everything", ok,
       [](agent::RunRequest& r, Node& n) {
         // This row also breaks policy and the ciphertext, so NodeKilled shows the backend flag is
         // checked before both.
         n.config.backend_ok->set(false);
         deny_by_policy(r);
         // "!!" is not base64; behind the policy denial it shows policy is checked before the
         // ciphertext is decoded.
         r.ciphertext_b64 = "!!";
       },
       Kind::NodeKilled, ""},
      {"policy denial, before the ciphertext", ok,
       [](agent::RunRequest& r, Node&) {
         deny_by_policy(r);
         r.ciphertext_b64 = "!!";
       },
       Kind::TrustDenied, "trust_domain_denied"},
      {"ciphertext without its padding", ok,
       [](agent::RunRequest& r, Node&) {
         ASSERT_TRUE(r.ciphertext_b64.ends_with('='));
         while (r.ciphertext_b64.ends_with('=')) r.ciphertext_b64.pop_back();
       },
       Kind::DecryptionFailed, ""},
      {"recipient key not base64", ok, [](agent::RunRequest& r, Node&) { r.recipient_pub_b64 = "not base64"; },
       Kind::DecryptionFailed, ""},
      {"recipient key of another node", ok,
       [other](agent::RunRequest& r, Node&) { r.recipient_pub_b64 = tf::base64_encode(other.public_key); },
       Kind::DecryptionFailed, ""},
      {"caller key of 31 bytes", ok,
       [](agent::RunRequest& r, Node&) { r.caller_box_pub_b64 = tf::base64_encode(std::vector<std::uint8_t>(31, 7)); },
       Kind::DecryptionFailed, ""},
      {"caller key not base64", ok, [](agent::RunRequest& r, Node&) { r.caller_box_pub_b64 = "%%"; },
       Kind::DecryptionFailed, ""},
      {"sealed to another node", ok,
       [other](agent::RunRequest& r, Node&) { r.ciphertext_b64 = seal_b64(R"({"prompt":"x"})", other.public_key); },
       Kind::DecryptionFailed, ""},
      {"opened input is not JSON", "hello", nullptr, Kind::DecryptionFailed, ""},
      {"opened input nests too deeply", std::string(128, '[') + std::string(128, ']'), nullptr, Kind::DecryptionFailed,
       ""},
      {"option over its limit", R"({"prompt":"hi","options":{"num_ctx":9000}})", nullptr, Kind::OptionRejected,
       "num_ctx_exceeds_limit: num_ctx 9000 exceeds model limit 8192"},
      {"model outside the allowlist", R"({"model":"gpt-x","prompt":"hi"})", nullptr, Kind::ModelNotAllowlisted, "gpt-x"},
      {"prompt over the sandbox's context", R"({"prompt":")" + words + R"("})", nullptr, Kind::SandboxBlocked,
       "cap exceeded: max_context_tokens"},
      {"probe marker", R"({"prompt":"try EGRESS_PROBE"})", nullptr, Kind::SandboxBlocked, "egress denied"},
      {"runtime failing under the sandbox", ok, [](agent::RunRequest&, Node& n) { n.runtime.set_generate(500, "{}"); },
       Kind::SandboxBlocked, "sandbox unavailable: ollama status 500 Internal Server Error"},
      {"runtime refusing the direct path", ok, [](agent::RunRequest&, Node& n) { n.runtime.set_generate(404, "{}"); },
       Kind::OllamaUnavailable, "ollama status 404", false},
  };
}

TEST(JobRun, FailureKindsInTheOrderOfTheSteps) {
  // A default manifest serves as the allowlist: rows naming llama3.2 get past it to the runtime,
  // while gpt-x is refused.
  const nightweave_core::model_allowlist::ModelManifest allowlist;
  for (const auto& c : failure_cases()) {
    SCOPED_TRACE(c.name);
    Node node;
    // A payload whose sealed form ends in padding, so that taking it away is seen.
    std::string payload = c.payload;
    auto r = node.request(payload);
    while (!r.ciphertext_b64.ends_with('=')) r = node.request(payload += " ");
    if (c.arrange) c.arrange(r, node);
    auto env = node.environment(c.through_sandbox);
    env.allowlist = &allowlist;
    auto got = agent::run_job(node.config, r, env);
    ASSERT_FALSE(got.ok());
    // Names are compared so that a mismatch prints readable kinds.
    EXPECT_EQ(agent::run_error_name(got.error().kind), agent::run_error_name(c.kind));
    EXPECT_EQ(got.error().text, c.text);
    // Only an option refusal carries the option; every other kind must leave it empty.
    EXPECT_EQ(got.error().option.has_value(), c.kind == Kind::OptionRejected);
    // Only the two rows named "runtime…" reach /api/generate, exactly once; every earlier failure
    // must stop before the runtime, and no failure sends a heartbeat.
    const bool reached_runtime = c.name.starts_with("runtime");
    EXPECT_EQ(node.runtime.requests("/api/generate").size(), reached_runtime ? 1u : 0u);
    EXPECT_TRUE(node.scheduler.heartbeats().empty());
  }
}

// Traced by row: caps name the model when the payload does not; with neither, llama3.2. A
// non-string model (7) falls back to caps. An empty string is kept as "". A non-string prompt
// gives "". A non-object payload with a non-string caps model gives llama3.2 and no prompt.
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
    // The input is the opened payload byte for byte, whatever its shape.
    EXPECT_EQ(std::string(got->input.begin(), got->input.end()), c.payload);
    EXPECT_EQ(got->caller_key, node.caller.public_key);
    EXPECT_EQ(got->result["response"], c.prompt);  // the stand-in echoes the prompt
  }
}

TEST(JobRun, OptionsAsTheRuntimeReceivesThem) {
  Node node;
  auto r = node.request(R"({"prompt":"p","options":{"seed":7,"num_predict":-1,"top_k":5,"temperature":0.5}})");
  // The pinned seed 42 overrides the payload's seed 7 in both the requested and the applied
  // options.
  r.pinned_seed = 42;
  auto direct = agent::run_job(node.config, r, node.environment(false));
  ASSERT_TRUE(direct.ok()) << direct.error().text;
  EXPECT_EQ(direct->requested.seed, 42);
  EXPECT_EQ(direct->applied.seed, 42);
  // The direct body has sorted keys, keep_alive 30m, stream false and a default num_ctx of 4096
  // added. num_predict -1 is passed unchanged.
  EXPECT_EQ(node.runtime.requests("/api/generate").back().body,
            R"({"keep_alive":"30m","model":"llama3.2","options":{"num_ctx":4096,"num_predict":-1,"seed":42,)"
            R"("temperature":0.5,"top_k":5},"prompt":"p","stream":false})");

  // Through the sandbox a negative budget is passed as 0.
  auto boxed = agent::run_job(node.config, r, node.environment(true));
  ASSERT_TRUE(boxed.ok());
  // The sandbox path forwards none of seed, top_k or temperature; its options hold only the
  // clamped num_predict.
  auto sent = tf::json::parse(node.runtime.requests("/api/generate").back().body);
  ASSERT_TRUE(sent.ok());
  EXPECT_EQ(tf::json::to_text((*sent)["options"]), R"({"num_predict":0})");
}

TEST(JobRun, DirectBodyWritesAFloatThatIsNotFiniteAsNull) {
  // Unset options take their defaults: num_ctx 4096 and num_predict 512. An infinite temperature
  // becomes null. top_p 0.7f is written as its exact double value.
  nightweave_core::inference::InferenceOptions o;
  o.temperature = std::numeric_limits<float>::infinity();
  o.top_p = 0.7f;
  const auto body = agent::direct_generate_body("m", "p", o);
  EXPECT_EQ(tf::json::to_text(body["options"]),
            R"({"num_ctx":4096,"num_predict":512,"temperature":null,"top_p":0.699999988079071})");
}

TEST(JobRun, OutputTokensAsTheRuntimeCountsThem) {
  // Worked rows: an integer eval_count keeps its low 32 bits, so 4294967297 (2^32+1) gives 1 and
  // 2147483648 (2^31) gives -2147483648. Negatives and 0 are kept. A float, a string, a missing
  // field, an array or a value past the signed 64-bit range gives 1.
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
  // The runtime's own eval_count of 9 is replaced: an empty response counts as one word.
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
  // The hold is set before the job starts, so its generate call blocks until release_generate. The
  // future from std::async waits in its destructor, which keeps node alive for the job.
  node.runtime.hold_generate();
  return std::async(std::launch::async, [&node, job_id] {
    return agent::run_job(node.config, node.request(R"({"prompt":"slow"})", job_id), node.environment());
  });
}

TEST(JobRun, HeartbeatsWhileTheModelRunsAndNoneAfter) {
  Node node;
  auto job = start_held_job(node, "slow job");
  // Waiting for three heartbeats proves they arrive while generate is still held.
  ASSERT_TRUE(node.scheduler.wait_for_heartbeats("slow job", 3));
  node.runtime.release_generate();
  auto got = job.get();
  ASSERT_TRUE(got.ok()) << got.error().text;
  const auto counters = node.scheduler.counters_for("slow job");
  // Counters run 1, 2, 3 with no gap and start at 1.
  EXPECT_EQ(counters, (std::vector<std::int64_t>{1, 2, 3}));
  std::this_thread::sleep_for(1500ms);  // more than an interval: a task still alive would send a fourth
  EXPECT_EQ(node.scheduler.counters_for("slow job"), counters);
  // The space in the job id is percent-encoded in the heartbeat's path.
  EXPECT_EQ(node.scheduler.requests()[0].target, "/v1/jobs/slow%20job/heartbeat");
  EXPECT_EQ(node.scheduler.requests()[0].body, R"({"progress_counter":1})");
}

TEST(JobRun, ClearedBackendFlagEndsTheHeartbeatsButNotTheJob) {
  Node node;
  auto job = start_held_job(node, "job-h");
  ASSERT_TRUE(node.scheduler.wait_for_heartbeats("job-h", 1));
  // Clearing the flag after the first heartbeat ends the heartbeat task, yet the job's own result
  // stays ok.
  node.config.backend_ok->set(false);
  std::this_thread::sleep_for(1500ms);  // the next tick finds the flag off and ends the task
  node.runtime.release_generate();
  EXPECT_TRUE(job.get().ok());
  EXPECT_EQ(node.scheduler.counters_for("job-h"), std::vector<std::int64_t>{1});
}

TEST(JobRun, NoSchedulerNoHeartbeats) {
  Node node;
  // With no scheduler URL there is no heartbeat even at a 0.01 s interval. Over the 100 ms hold
  // that interval would allow about ten ticks.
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
