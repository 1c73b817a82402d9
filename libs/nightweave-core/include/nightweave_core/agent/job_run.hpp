#pragma once
// A job up to the end of its model's inference: admitted (backend flag, execution policy),
// opened (ciphertext, recipient key, caller's reply key, payload), prepared (model, prompt,
// options, allowlist) and run (through the sandbox, or directly against the model runtime with
// retries) with the job heartbeat alongside. The first failure ends the job with its RunError.
//
// The recipient key must be this node's box public key and the caller's reply key a key that can
// be sealed to (32 bytes, and not a low-order point, whose shared secret is zero); both are
// checked before the payload is opened, so a job that could not be answered never runs and is
// never booked. A job whose cancel flag is raised ends as NodeKilled: its runtime request (the
// inference, a pause between attempts, a fact query) is cut off, and nothing runs after it.
// Secret keys are borrowed from the configuration and never copied; the payload, the prompt and
// the output never reach a diagnostic line.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nightweave_core/agent/agent_config.hpp"
#include "nightweave_core/agent/job_heartbeat.hpp"
#include "nightweave_core/agent/run_request.hpp"
#include "nightweave_core/agent/runtime_client.hpp"
#include "nightweave_core/inference.hpp"
#include "nightweave_core/model_manager/allowlist.hpp"
#include "nightweave_core/receipts/receipt.hpp"
#include "nightweave_core/sandbox/traits.hpp"
#include "tf/json.hpp"
#include "tf/result.hpp"

namespace nightweave_core::agent {

struct RunError {
  enum class Kind {
    DecryptionFailed,
    NodeKilled,
    OptionRejected,
    ModelNotAllowlisted,
    TrustDenied,
    SandboxBlocked,
    OllamaUnavailable,
    // A reply of the model runtime on the job's connection did not fit its request, or bytes
    // nobody asked for were found there after the last: the runtime is out of step with the job's
    // exchanges, and the job is not answered. (A fact query that fails only leaves its fact empty.)
    RuntimeOutOfStep,
    // The job's connection to the model runtime could not be made for want of a descriptor, or its
    // inference could not get memory: the node is short, and the job is refused as when every job
    // slot is taken.
    NodeBusy,
  };
  Kind kind;
  // The model tag, the denial's code text, the sandbox's or the runtime's text, the option
  // rejection's display text; empty otherwise.
  std::string text;
  // With OptionRejected: the rejection.
  std::optional<inference::OptionRejectedError> option;

  static RunError of(Kind kind, std::string text = {}) { return {kind, std::move(text), std::nullopt}; }
  bool operator==(const RunError&) const = default;
};

// "DecryptionFailed", "NodeKilled", ...: the case's name.
std::string_view run_error_name(RunError::Kind kind);

// The model a job names: the payload's "model" text, else the claims' "model" when it is a
// string, else none.
std::optional<std::string> payload_model(std::optional<std::string_view> from_payload, const RunRequest& request);

// A text's size in tokens as the node counts them: its words, at least 1.
std::int32_t word_tokens(std::string_view text);

// The token count of a model-runtime result: "eval_count" when it is an integer that fits 64
// bits signed, taken as its low 32 bits; otherwise 1.
std::int32_t output_tokens_of(const tf::json::Value& result);

// The direct path's request body: model, prompt, "stream" false, keep_alive and the options
// num_ctx, num_predict and, when present, seed, temperature, top_p (not finite: null) and top_k.
tf::json::Value direct_generate_body(std::string_view model, std::string_view prompt,
                                     const inference::InferenceOptions& applied);

// What a job is given beyond its request.
struct JobEnvironment {
  sandbox::traits::JobSandbox* sandbox = nullptr;                      // none: the direct path
  const model_manager::allowlist::ModelManifest* allowlist = nullptr;  // none: no allowlist check
  Sleeper sleep;  // waits between direct attempts; none: a real one that wakes on the cancel flag
  const std::atomic<bool>* cancelled = nullptr;  // raised by a stop that no longer waits for the job
  // The node's box public key when the caller derived it once for all jobs; none: derived from
  // the box secret for this job.
  const std::vector<std::uint8_t>* own_box_public = nullptr;
  // The agent's runtime the job heartbeat runs on; none: a runtime of the job's own.
  std::shared_ptr<HeartbeatRuntime> heartbeats;
  // The job's own client, for every request it makes to the model runtime (the inference, then
  // the facts), over a connection made for the job; none: each request or group of them on a
  // connection of its own.
  tf::http::Client* runtime_client = nullptr;
  // Makes the job's answer from its signed receipt before the receipt is chained and credited;
  // false when the answer could not be made (no memory for it): the job is then refused as
  // NodeBusy with nothing booked. Never throws. None: the receipt is the answer.
  std::function<bool(const receipts::SignedReceipt&)> make_answer;
};

// Whether the job's cancel flag is raised.
bool job_cancelled(const JobEnvironment& environment);

// A job whose model has run: everything its receipt is made from.
struct RanJob {
  std::vector<std::uint8_t> input;  // the opened bytes exactly as decrypted
  tf::json::Value payload;
  std::vector<std::uint8_t> caller_key;  // the caller's box public key, 32 bytes
  std::string model;
  std::string prompt;
  inference::InferenceOptions requested;
  inference::InferenceOptions applied;
  tf::json::Value result;  // the runtime's answer, or {"response", "eval_count"} from the sandbox
  std::string started;

  // Its values are taken apart when it goes (tf::json::take_apart): a job short of memory can
  // always let go of what it ran.
  RanJob() = default;
  RanJob(const RanJob&) = default;
  RanJob(RanJob&&) noexcept = default;
  RanJob& operator=(const RanJob&) = default;
  RanJob& operator=(RanJob&&) noexcept = default;
  ~RanJob() {
    tf::json::take_apart(payload);
    tf::json::take_apart(result);
  }
};

// Blocks for as long as the inference takes (up to 240 seconds per attempt). The heartbeat task
// has ended when this returns.
tf::Result<RanJob, RunError> run_job(const AgentConfig& agent, const RunRequest& request,
                                     const JobEnvironment& environment);

}  // namespace nightweave_core::agent
