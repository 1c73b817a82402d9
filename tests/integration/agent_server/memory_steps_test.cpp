// Each step the agent takes on its I/O thread or a job's thread, run alone short of memory: for
// every m from 1 until the step completes without a failure, once with only its m-th allocation
// failing and once with every allocation from the m-th on failing (a shortage that lasts), as
// SQLite's out-of-memory tests run every allocation in turn, transiently and persistently.
//
// Each run completes whole (what the step makes with memory enough) or ends with the step's answer
// to a shortage, the one its caller turns into "node busy": a std::bad_alloc thrown out of the step
// (the I/O thread answers it 503, a job's thread refuses the job as busy), or the step's own answer
// (the sandbox's out-of-memory error, an HTTP exchange marked out of memory). What the step made
// is then given up while no allocation at all can succeed. A run never ends the process, and
// nothing is leaked (the test build's LeakSanitizer looks at exit). Each row and mode is a test of
// its own, so a row that ends the process is named by the test that died.
//
// Only the calling thread is short (tf::testing::alloc_faults::FailFrom): the threads a step starts,
// and the stand-ins' servers, have memory enough.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <new>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "nightweave_core/agent/job_heartbeat.hpp"
#include "nightweave_core/agent/job_run.hpp"
#include "nightweave_core/agent/node_runtime.hpp"
#include "nightweave_core/agent/run_request.hpp"
#include "nightweave_core/agent_server/agent_state.hpp"
#include "nightweave_core/agent_server/health_routes.hpp"
#include "nightweave_core/agent_server/run_reply.hpp"
#include "nightweave_core/crypto/node_keys.hpp"
#include "nightweave_core/receipts/receipt.hpp"
#include "nightweave_core/sandbox/macos.hpp"
#include "tf/http.hpp"
#include "tf/json.hpp"
#include "tf/testing/alloc_faults.hpp"
#include "tf/testing/case_name.hpp"
#include "tf_fakes/model_runtime.hpp"

namespace {

namespace agent = nightweave_core::agent;
namespace as = nightweave_core::agent_server;
namespace receipts = nightweave_core::receipts;
namespace sandbox = nightweave_core::sandbox;
namespace af = tf::testing::alloc_faults;
using tf::json::Value;
using Kind = agent::RunError::Kind;

// Far above the allocations of any step here: a step that has not completed by then is a failure.
constexpr std::uint64_t kMostAllocations = 20000;

// What one run of a step came to.
struct Verdict {
  enum class Ended { whole, shortage_answer, wrong } ended;
  std::string what;  // for a wrong one: what the step made, and what it should have
};

// A step: made with memory enough, run (short of memory) any number of times, its product judged
// and given up after each run.
class Step {
 public:
  virtual ~Step() = default;
  // Before each run, with memory enough.
  virtual void prepare() {}
  // Short of memory. Keeps what the step made (moved, with no allocation) for judge.
  virtual void run() = 0;
  // With memory enough again: what the run came to (threw: it threw std::bad_alloc). Gives the
  // product up while no allocation can succeed.
  virtual Verdict judge(bool threw) = 0;
};

// A step that makes a product: whole when it is described as the product made with memory enough,
// the step's shortage answer when it threw std::bad_alloc or `is_shortage_answer` says so.
template <class T>
class ProductStep final : public Step {
 public:
  ProductStep(std::function<T()> make, std::function<std::string(const T&)> describe,
              std::function<bool(const T&)> is_shortage_answer = {})
      : make_(std::move(make)), describe_(std::move(describe)), is_shortage_answer_(std::move(is_shortage_answer)) {
    const T whole = make_();
    whole_ = describe_(whole);
  }

  void run() override { product_.emplace(make_()); }

  Verdict judge(bool threw) override {
    Verdict verdict{Verdict::Ended::shortage_answer, {}};
    if (!threw) {
      if (!product_) {
        verdict = {Verdict::Ended::wrong, "no product and nothing thrown"};
      } else if (is_shortage_answer_ && is_shortage_answer_(*product_)) {
        verdict = {Verdict::Ended::shortage_answer, {}};
      } else if (const std::string made = describe_(*product_); made == whole_) {
        verdict = {Verdict::Ended::whole, {}};
      } else {
        verdict = {Verdict::Ended::wrong, "made: " + made + "\n  whole: " + whole_};
      }
    }
    {
      af::FailHere no_memory_at_all;  // what was made is let go of without asking for memory
      product_.reset();
    }
    return verdict;
  }

 private:
  std::function<T()> make_;
  std::function<std::string(const T&)> describe_;
  std::function<bool(const T&)> is_shortage_answer_;
  std::string whole_;
  std::optional<T> product_;
};

std::string describe_reply(const as::Reply& reply) {
  return std::to_string(reply.status) + " " + reply.content_type + " " + reply.body;
}

std::string describe_value(const tf::json::Held& value) { return tf::json::to_text(*value); }

// ---- what the steps are made of ----------------------------------------------------------------

constexpr std::string_view kLongNodeId = "a node id longer than a short string holds";

struct Agent {
  std::shared_ptr<agent::NodeRuntime> runtime = std::make_shared<agent::NodeRuntime>();
  nightweave_core::crypto::NodeKeys keys = nightweave_core::crypto::NodeKeys::generate();
  std::unique_ptr<as::AgentState> state;

  Agent() {
    runtime->set_models({"llama3.2:latest", "a model whose name is longer than a short string holds"});
    runtime->job_started();
    runtime->job_finished();
    runtime->record_receipt(3, 12);
    const auto self = as::self_device_trust_entry(std::string(kLongNodeId));
    state = std::make_unique<as::AgentState>(
        runtime, nullptr, nightweave_core::model_manager::allowlist::ModelManifest{},
        agent::AgentConfig{.node_id = std::string(kLongNodeId),
                           .box_secret = nightweave_core::crypto::SecretBytes(keys.box_private),
                           .ollama_url = "http://127.0.0.1:11434",
                           .trust_class = self.trust_class,
                           .owner_id = self.owner_id,
                           .customer_id = self.customer_id,
                           .trust_domain = self.trust_domain,
                           .scheduler_url = std::nullopt,
                           .backend_ok = as::default_backend_ok(),
                           .kill_notify = as::default_kill_notify(),
                           .signing_key = keys.signing_key().value(),
                           .heartbeat_interval_secs = 1.0});
  }
};

// A run request with every field set, claims nested several levels deep.
constexpr std::string_view kRunRequestBody = R"({
  "job_id": "a job id longer than a short string holds",
  "attempt_id": 2,
  "node_pseudonym": "a pseudonym longer than a short string holds",
  "ciphertext_b64": "Y2lwaGVydGV4dCBsb25nZXIgdGhhbiBhIHNob3J0IHN0cmluZyBob2xkcw==",
  "recipient_pub_b64": "cmVjaXBpZW50IGtleSBsb25nZXIgdGhhbiBhIHNob3J0IHN0cmluZw==",
  "caller_box_pub_b64": "Y2FsbGVyIGtleSBsb25nZXIgdGhhbiBhIHNob3J0IHN0cmluZyBob2xkcw==",
  "caps": {"model": "llama3.2:latest", "limits": {"tokens": [1, 2, 3], "nested": {"deeper": ["a", {"x": null}]}},
           "a claim whose name is longer than a short string": "and its value too, longer than one"},
  "caller_id": "a caller id longer than a short string holds",
  "pinned_seed": 42,
  "parent_output_hash": "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef",
  "customer_id": "a customer id longer than a short string holds",
  "product_id": "a product id longer than a short string holds",
  "sensitivity_tier": "standard",
  "execution_scope": "a scope longer than a short string holds",
  "allowed_trust_domains": ["a trust domain longer than a short string holds", "another one, as long as that"],
  "policy_hash": "fedcba9876543210fedcba9876543210fedcba9876543210fedcba9876543210"
})";

// Refused (422): a job id that is no string, read whole before it is refused, with a key repeated
// inside it.
constexpr std::string_view kRefusedRunRequestBody =
    R"({"job_id": {"a": [1, {"b": "a string longer than a short string holds"}], "a": [2, [3]]},
        "ciphertext_b64": "", "recipient_pub_b64": "", "caller_box_pub_b64": "", "caller_id": ""})";

std::string describe_decoded(const tf::Result<agent::RunRequest, agent::BodyRejection>& decoded) {
  if (decoded) return "request " + tf::json::to_json_text(*decoded);
  return "refused " + std::to_string(decoded.error().status) + " " + decoded.error().message;
}

receipts::JobReceipt a_receipt() {
  receipts::JobReceipt r;
  r.job_id = "a job id longer than a short string holds";
  r.attempt_id = 1;
  r.input_hash = std::string(64, 'a');
  r.output_hash = std::string(64, 'b');
  r.node_id = std::string(kLongNodeId);
  r.model_id = "llama3.2:latest";
  r.model_class = receipts::model_class_for(r.model_id);
  r.started = "2026-06-01T09:05:03.042Z";
  r.finished = "2026-06-01T09:05:04.042Z";
  r.cost_cents = 3;
  r.cost = receipts::cost_from_cents(3);
  r.input_tokens = 10;
  r.output_tokens = 12;
  nightweave_core::inference::InferenceOptions options;
  options.stop = {"a stop text longer than a short string holds", "another"};
  options.seed = 7;
  options.temperature = 0.5F;
  options.top_k = 40;
  r.requested_options = nightweave_core::inference::options_to_value(options);
  r.applied_options = nightweave_core::inference::options_to_value(options);
  r.parent_receipt_hash = std::string(64, 'c');
  receipts::model_identity::ModelIdentity identity;
  identity.family = "llama3.2";
  identity.version = "latest";
  identity.weights_digest = "sha256:" + std::string(64, 'd');
  identity.quantization = "Q4_K_M";
  identity.context_window = 4096;
  identity.system_prompt_hash = std::string(64, 'e');
  identity.sampling.temperature = 0.5F;
  identity.sampling.top_k = 40;
  identity.sampling.seed = 7;
  r.model_identity = identity;
  return r;
}

receipts::SignedReceipt a_signed_receipt(const Agent& a) {
  receipts::SignedReceipt s = receipts::sign_receipt(a.keys.signing_key().value(), a_receipt());
  s.sealed_output_b64 = "c2VhbGVkIG91dHB1dCBsb25nZXIgdGhhbiBhIHNob3J0IHN0cmluZyBob2xkcw==";
  return s;
}

// A heartbeat begun and stopped on a runtime that starts its thread for it: a runtime of its own
// for each run (made with memory enough), as the agent's is when its first job comes.
class HeartbeatStep final : public Step {
 public:
  void prepare() override { runtime_ = std::make_shared<agent::HeartbeatRuntime>(2); }

  void run() override {
    // As run_job makes it, on the job's thread. No heartbeat falls due: the stop ends the wait.
    agent::HeartbeatTask task{std::string("http://127.0.0.1:9"),
                              "a job id longer than a short string holds",
                              3600.0,
                              nullptr,
                              nullptr,
                              nullptr,
                              nullptr};
    agent::JobHeartbeat heartbeat(std::move(task), runtime_);
    heartbeat.stop();
    ran_ = true;
  }

  Verdict judge(bool threw) override {
    Verdict verdict{threw ? Verdict::Ended::shortage_answer : Verdict::Ended::whole, {}};
    if (!threw && !ran_) verdict = {Verdict::Ended::wrong, "the heartbeat neither ran nor threw"};
    ran_ = false;
    runtime_.reset();  // its threads are joined: every task on it has ended
    return verdict;
  }

 private:
  std::shared_ptr<agent::HeartbeatRuntime> runtime_;
  bool ran_ = false;
};

using Exchange = tf::Result<tf::http::Response, tf::http::Error>;

std::string describe_exchange(const Exchange& exchange) {
  if (exchange) return std::to_string(exchange->status) + " " + exchange->body;
  return "failed: " + exchange.error().message + (exchange.error().out_of_memory ? " (out of memory)" : "");
}

// ---- the rows ------------------------------------------------------------------------------------

// Everything a row's step needs, alive for the test.
struct World {
  std::unique_ptr<Agent> agent;
  std::unique_ptr<tf_fakes::FakeModelRuntime> model_runtime;
  std::shared_ptr<sandbox::macos::MacosOllamaSandbox> sandbox;
};

using Make = std::function<std::unique_ptr<Step>(World&)>;

std::unique_ptr<Step> reply_step(std::function<as::Reply()> make) {
  return std::make_unique<ProductStep<as::Reply>>(std::move(make), describe_reply);
}

std::unique_ptr<Step> refusal(agent::RunError error) {
  return reply_step([error = std::move(error)] {
    const tf::Result<receipts::SignedReceipt, agent::RunError> outcome = tf::err(error);
    return as::run_outcome_reply(outcome);
  });
}

std::unique_ptr<Step> exchange_step(World& w) {
  w.model_runtime = std::make_unique<tf_fakes::FakeModelRuntime>();
  w.model_runtime->set_generate_script(tf_fakes::GenerateScript::echo);
  const std::string url = w.model_runtime->base_url() + "/api/generate";
  return std::make_unique<ProductStep<Exchange>>(
      [url] {
        // As a job makes its runtime client and asks for its inference, on the job's thread.
        tf::http::Request request;
        request.method = "POST";
        request.url = url;
        request.headers = {{"content-type", "application/json"}};
        request.body = R"({"model":"llama3.2:latest","prompt":"a prompt of several words","stream":false})";
        tf::http::Client client;
        return client.send(request);
      },
      describe_exchange, [](const Exchange& e) { return !e && e.error().out_of_memory; });
}

const std::map<std::string, Make, std::less<>>& rows() {
  static const auto* const table = new std::map<std::string, Make, std::less<>>{
      // The I/O thread's.
      {"health", [](World& w) { return reply_step([&w] { return as::health_reply(*w.agent->state); }); }},
      {"v1_health",
       [](World& w) {
         return std::make_unique<ProductStep<as::Reply>>([&w] { return as::v1_health_reply(*w.agent->state); },
                                                         [](const as::Reply& reply) {
                                                           // The reply but for the clock's readings.
                                                           tf::json::Held body = tf::json::parse(reply.body).value();
                                                           body->erase("uptime_seconds");
                                                           body->erase("last_job_age_seconds");
                                                           return std::to_string(reply.status) + " " +
                                                                  tf::json::to_text(*body);
                                                         });
       }},
      {"run_request_decoding",
       [](World&) {
         return std::make_unique<ProductStep<tf::Result<agent::RunRequest, agent::BodyRejection>>>(
             [] { return agent::decode_run_request_body(kRunRequestBody); }, describe_decoded);
       }},
      {"run_request_refused_decoding",
       [](World&) {
         return std::make_unique<ProductStep<tf::Result<agent::RunRequest, agent::BodyRejection>>>(
             [] { return agent::decode_run_request_body(kRefusedRunRequestBody); }, describe_decoded);
       }},
      {"unhealthy_refusal", [](World&) { return reply_step([] { return as::detail_reply(503, "node unhealthy"); }); }},
      // A job's thread's.
      {"run_request_to_value",
       [](World&) {
         auto request = std::make_shared<agent::RunRequest>(agent::decode_run_request_body(kRunRequestBody).value());
         return std::make_unique<ProductStep<tf::json::Held>>(
             [request] { return tf::json::Held(agent::run_request_to_value(*request)); }, describe_value);
       }},
      {"refusal_DecryptionFailed", [](World&) { return refusal(agent::RunError::of(Kind::DecryptionFailed)); }},
      {"refusal_NodeKilled", [](World&) { return refusal(agent::RunError::of(Kind::NodeKilled)); }},
      {"refusal_OptionRejected",
       [](World&) {
         agent::RunError rejected = agent::RunError::of(Kind::OptionRejected);
         rejected.option = nightweave_core::inference::OptionRejectedError{
             "num_ctx_exceeds_limit", "num_ctx 9000 exceeds model limit 8192, a message longer than one"};
         rejected.text = rejected.option->display();
         return refusal(std::move(rejected));
       }},
      {"refusal_ModelNotAllowlisted",
       [](World&) {
         return refusal(agent::RunError::of(Kind::ModelNotAllowlisted, "a model tag longer than one:70b"));
       }},
      {"refusal_TrustDenied",
       [](World&) { return refusal(agent::RunError::of(Kind::TrustDenied, "trust_domain_denied_for_this_caller")); }},
      {"refusal_SandboxBlocked",
       [](World&) { return refusal(agent::RunError::of(Kind::SandboxBlocked, "cap exceeded: max_context_tokens")); }},
      {"refusal_RuntimeOutOfStep", [](World&) { return refusal(agent::RunError::of(Kind::RuntimeOutOfStep)); }},
      {"refusal_NodeBusy",
       [](World&) { return refusal(agent::RunError::of(Kind::NodeBusy, "no memory for the job's inference")); }},
      {"refusal_OllamaUnavailable",
       [](World&) {
         return refusal(agent::RunError::of(Kind::OllamaUnavailable, "error sending request for url (http://x)"));
       }},
      {"sandbox_body",
       [](World& w) {
         // The sandbox's inference on the job's thread: its request's body is made there, and the
         // exchange on a worker thread of its own (which has memory enough).
         w.model_runtime = std::make_unique<tf_fakes::FakeModelRuntime>();
         w.model_runtime->set_generate_script(tf_fakes::GenerateScript::echo);
         sandbox::traits::SandboxCaps caps;
         caps.ollama_addr = "127.0.0.1:" + std::to_string(w.model_runtime->port());
         w.sandbox = std::make_shared<sandbox::macos::MacosOllamaSandbox>(caps);
         using Outcome = tf::Result<sandbox::traits::InferenceOutcome, sandbox::traits::SandboxError>;
         return std::make_unique<ProductStep<Outcome>>(
             [&w] {
               return w.sandbox->run_inference("llama3.2:latest", "a prompt of several words, longer than one", 64);
             },
             [](const Outcome& o) -> std::string {
               if (!o) return "error " + o.error().display();
               if (const auto* done = std::get_if<sandbox::traits::Completed>(&*o)) return "completed " + done->text;
               return "another outcome";
             },
             [](const Outcome& o) { return !o && o.error().kind == sandbox::traits::SandboxError::Kind::OutOfMemory; });
       }},
      {"direct_generate_body",
       [](World&) {
         return std::make_unique<ProductStep<tf::json::Held>>(
             [] {
               nightweave_core::inference::InferenceOptions applied;
               applied.seed = 7;
               applied.temperature = 0.5F;
               applied.top_p = 0.9F;
               applied.top_k = 40;
               return tf::json::Held(agent::direct_generate_body(
                   "llama3.2:latest", "a prompt of several words, longer than a short string holds", applied));
             },
             describe_value);
       }},
      {"receipt_reply",
       [](World& w) {
         auto signed_receipt = std::make_shared<receipts::SignedReceipt>(a_signed_receipt(*w.agent));
         return reply_step([signed_receipt] { return as::receipt_reply(*signed_receipt); });
       }},
      {"receipt_body_bytes",
       [](World&) {
         auto receipt = std::make_shared<receipts::JobReceipt>(a_receipt());
         return std::make_unique<ProductStep<std::string>>([receipt] { return receipts::body_bytes(*receipt); },
                                                           [](const std::string& s) { return s; });
       }},
      {"heartbeat_begun_and_stopped", [](World&) { return std::make_unique<HeartbeatStep>(); }},
      {"http_client_exchange", exchange_step},
  };
  return *table;
}

struct Case {
  std::string row;
  af::Shortage mode;
  std::string name;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

std::vector<Case> cases() {
  std::vector<Case> out;
  for (const auto& [row, make] : rows()) {
    out.push_back({row, af::Shortage::once, row + "_only_the_mth"});
    out.push_back({row, af::Shortage::lasting, row + "_every_one_from_the_mth_on"});
  }
  return out;
}

class AgentStepShortOfMemory : public ::testing::TestWithParam<Case> {};

TEST_P(AgentStepShortOfMemory, CompletesOrGivesItsShortageAnswerForEveryM) {
  tf::http::initialize();  // before any thread of the test starts
  const Case& c = GetParam();
  World world;
  world.agent = std::make_unique<Agent>();
  const std::unique_ptr<Step> step = rows().find(c.row)->second(world);

  bool completed = false;
  int wrong = 0;
  std::uint64_t short_answers = 0;
  std::uint64_t m = 1;
  for (; m <= kMostAllocations && !completed; ++m) {
    step->prepare();
    bool threw = false;
    bool threw_else = false;
    bool failed = false;
    {
      af::FailFrom short_of_memory(m, c.mode);
      try {
        step->run();
      } catch (const std::bad_alloc&) {
        threw = true;
      } catch (...) {
        threw_else = true;
      }
      failed = short_of_memory.failed();
    }
    const Verdict verdict = step->judge(threw);
    if (threw_else) {
      ADD_FAILURE() << "m = " << m << ": the step threw something else than std::bad_alloc";
      ++wrong;
    } else if (!failed) {
      completed = true;
      EXPECT_EQ(verdict.ended, Verdict::Ended::whole) << "m = " << m << ", no allocation failed: " << verdict.what;
    } else if (verdict.ended == Verdict::Ended::wrong && ++wrong <= 3) {
      ADD_FAILURE() << "m = " << m << ": neither whole nor the step's shortage answer\n  " << verdict.what;
    } else if (verdict.ended == Verdict::Ended::shortage_answer) {
      ++short_answers;
    }
  }
  EXPECT_TRUE(completed) << "the step did not complete within " << kMostAllocations << " allocations";
  std::cout << c.row << ": " << (m - 2) << " allocations, " << short_answers
            << " runs ended with the step's shortage answer\n";
  EXPECT_EQ(wrong, 0);
  EXPECT_GT(short_answers, 0u) << "no allocation of the step ever failed it";
}

INSTANTIATE_TEST_SUITE_P(Steps, AgentStepShortOfMemory, ::testing::ValuesIn(cases()),
                         tf::testing::NameBy<&Case::name>{});

}  // namespace
