/*
 * Turns one run request into a finished job. run_job first admits the request on the cancel flag,
 * the backend flag and the trust policy. open_job then checks both keys, unseals the ciphertext
 * and strictly parses the payload. The model, prompt and inference options are drawn from the
 * payload and validated, and the model is checked against any allowlist. Inference runs either in
 * the job sandbox or directly against the runtime's generate call, with a JobHeartbeat alive only
 * for that run. Every refusal becomes a RunError kind, and the word-count helpers supply the token
 * figures that execute_job uses for cost.
 */
#include "nightweave_core/agent/job_run.hpp"

#include <algorithm>
#include <cmath>
#include <variant>

#include "nightweave_core/agent/job_heartbeat.hpp"
#include "nightweave_core/crypto/sealing.hpp"
#include "nightweave_core/sandbox/sandbox.hpp"
#include "nightweave_core/trust.hpp"
#include "tf/encoding.hpp"
#include "tf/http.hpp"
#include "tf/json_strict.hpp"
#include "tf/time.hpp"

namespace nightweave_core::agent {
namespace {

using Kind = RunError::Kind;

// Used when neither the payload nor the request's caps name a model.
constexpr std::string_view kDefaultModel = "llama3.2";

// Shorthand for an error result of the given kind; the text stays empty unless a detail is passed.
tf::Err<RunError> fail(Kind kind, std::string text = {}) { return tf::err(RunError::of(kind, std::move(text))); }

// Yields the member only when v is an object holding key as a string; a missing key, a number or a
// non-object all give nullopt, which callers replace with their defaults.
std::optional<std::string> string_member(const tf::json::Value& v, std::string_view key) {
  if (!v.is_object()) return std::nullopt;
  auto it = v.find(key);
  if (it == v.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Hands open_job's results to run_job: the plaintext bytes, later hashed into the receipt's input
// hash; the payload parsed from them; and the caller's key, which the answer is sealed to.
struct Opened {
  crypto::Bytes input;
  tf::json::Held payload;
  crypto::Bytes caller_key;
};

// Every refusal here is DecryptionFailed, so the error kind never tells which check failed. Both
// keys are checked before the unseal and the parse are attempted.
tf::Result<Opened, RunError> open_job(const AgentConfig& agent, const RunRequest& request,
                                      const JobEnvironment& environment) {
  auto ciphertext = tf::base64_decode(request.ciphertext_b64);
  if (!ciphertext) return fail(Kind::DecryptionFailed);
  // Sealed to this node, and answerable to the caller: both known before anything is opened.
  auto recipient = tf::base64_decode(request.recipient_pub_b64);
  if (!recipient) return fail(Kind::DecryptionFailed);
  // From here on the recipient key is the node's own public key.
  if (environment.own_box_public != nullptr) {
    // A public key supplied by the environment spares deriving it from the box secret on each job.
    if (*recipient != *environment.own_box_public) return fail(Kind::DecryptionFailed);
  } else {
    auto own_public = crypto::box_public_key(agent.box_secret.view());
    if (!own_public || *recipient != *own_public) return fail(Kind::DecryptionFailed);
  }
  auto caller = tf::base64_decode(request.caller_box_pub_b64);
  // The decoded caller key must be exactly crypto::key_size bytes long.
  if (!caller || caller->size() != crypto::key_size) return fail(Kind::DecryptionFailed);
  // The whole key, not only its length: a low-order point, to which sealing the answer would fail
  // once the job had run, is refused now.
  if (!crypto::can_seal_to(*caller)) return fail(Kind::DecryptionFailed);

  auto opened = crypto::unseal(*ciphertext, agent.box_secret.view(), *recipient);
  if (!opened) return fail(Kind::DecryptionFailed);
  // The plaintext is viewed as text in place. parse_strict bounds nesting at
  // run_request_max_depth, and any parse failure is reported like a failed unseal.
  const std::string_view text(reinterpret_cast<const char*>(opened->data()), opened->size());
  auto payload = tf::json::parse_strict(text, run_request_max_depth);
  if (!payload) return fail(Kind::DecryptionFailed);
  tf::json::Held held = std::move(*payload);
  return Opened{std::move(*opened), std::move(held), std::move(*caller)};
}

// Maps the sandbox's outcome onto RunError: a resource cap or out-of-memory error becomes
// NodeBusy, and every other error becomes SandboxBlocked, as do the CapExceeded and EgressDenied
// outcomes.
tf::Result<tf::json::Held, RunError> run_in_sandbox(sandbox::traits::JobSandbox& box, const std::string& model,
                                                    const std::string& prompt, std::int32_t num_predict,
                                                    const std::atomic<bool>* cancelled,
                                                    tf::http::Client* runtime_client) {
  // A negative num_predict becomes a cap of 0 tokens (-1 gives 0) rather than wrapping to a huge
  // unsigned value.
  const auto max_tokens = static_cast<std::uint32_t>(std::max(num_predict, 0));
  auto outcome = box.run_inference(model, prompt, max_tokens, cancelled, runtime_client);
  if (!outcome) {
    using SandboxKind = sandbox::traits::SandboxError::Kind;
    if (outcome.error().kind == SandboxKind::ResourceCapExceeded || outcome.error().kind == SandboxKind::OutOfMemory) {
      return fail(Kind::NodeBusy, outcome.error().display());
    }
    return fail(Kind::SandboxBlocked, outcome.error().display());
  }
  if (auto* cap = std::get_if<sandbox::traits::CapExceeded>(&*outcome)) {
    return fail(Kind::SandboxBlocked, "cap exceeded: " + cap->limit);
  }
  if (std::holds_alternative<sandbox::traits::EgressDenied>(*outcome))
    return fail(Kind::SandboxBlocked, "egress denied");
  // Only Completed is left here. Its text is wrapped in the same shape as a direct answer, with
  // eval_count counted in words, so output_tokens_of reads both alike: "two words" gives 2.
  const std::string& text = std::get<sandbox::traits::Completed>(*outcome).text;
  tf::json::Held result = tf::json::Value::object();
  tf::json::put(*result, "response", text);
  tf::json::put(*result, "eval_count", word_tokens(text));
  return result;
}

// Sends the body from direct_generate_body and reports any failure of generate_direct as
// OllamaUnavailable, keeping its text.
tf::Result<tf::json::Held, RunError> run_direct(const AgentConfig& agent, const std::string& model,
                                                const std::string& prompt, const inference::InferenceOptions& applied,
                                                const Sleeper& sleep, const std::atomic<bool>* cancelled,
                                                tf::http::Client* runtime_client) {
  // Without a sleeper of the test's, the pauses between attempts wake on the cancel flag.
  const tf::json::Held body = direct_generate_body(model, prompt, applied);
  auto direct = generate_direct(agent.ollama_url, *body, sleep, cancelled, runtime_client);
  if (!direct) return fail(Kind::OllamaUnavailable, std::move(direct.error()));
  return tf::json::Held(std::move(*direct));
}

}  // namespace

// Without a flag, a job can never count as cancelled.
bool job_cancelled(const JobEnvironment& environment) {
  return environment.cancelled != nullptr && environment.cancelled->load();
}

std::string_view run_error_name(RunError::Kind kind) {
  switch (kind) {
    case Kind::DecryptionFailed: return "DecryptionFailed";
    case Kind::NodeKilled: return "NodeKilled";
    case Kind::OptionRejected: return "OptionRejected";
    case Kind::ModelNotAllowlisted: return "ModelNotAllowlisted";
    case Kind::TrustDenied: return "TrustDenied";
    case Kind::SandboxBlocked: return "SandboxBlocked";
    case Kind::OllamaUnavailable: return "OllamaUnavailable";
    case Kind::RuntimeOutOfStep: return "RuntimeOutOfStep";
    case Kind::NodeBusy: return "NodeBusy";
  }
  return "";
}

// A word count used as a token estimate. It is at least 1, so an empty text counts 1, and it is
// clamped to INT32_MAX so the cast cannot overflow.
std::int32_t word_tokens(std::string_view text) {
  const std::size_t words = sandbox::word_count(text);
  return words == 0 ? 1 : static_cast<std::int32_t>(std::min<std::size_t>(words, INT32_MAX));
}

// The payload's model wins. Otherwise the request's caps object is consulted, and nullopt is left
// for the caller to default.
std::optional<std::string> payload_model(std::optional<std::string_view> from_payload, const RunRequest& request) {
  if (from_payload) return std::string(*from_payload);
  return string_member(request.caps, "model");
}

// Gives 1 when the result is not an object, has no eval_count, or holds a value that is not an
// integer.
std::int32_t output_tokens_of(const tf::json::Value& result) {
  if (!result.is_object()) return 1;
  auto it = result.find("eval_count");
  if (it == result.end()) return 1;
  if (it->is_number_unsigned()) {
    const std::uint64_t u = it->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(INT64_MAX)) return 1;
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(u));
  }
  if (it->is_number_integer()) return static_cast<std::int32_t>(static_cast<std::uint32_t>(it->get<std::int64_t>()));
  return 1;
}

tf::json::Value direct_generate_body(std::string_view model, std::string_view prompt,
                                     const inference::InferenceOptions& applied) {
  // Options are floats. A non-finite one, such as NaN or infinity, has no JSON number form and is
  // written as null; a finite one is widened to double.
  auto widen = [](float f) {
    return std::isfinite(f) ? tf::json::Value(static_cast<double>(f)) : tf::json::Value(nullptr);
  };
  // Built member by member inside a value that is taken apart if memory runs out on the way, each
  // member placed before its value is made in it (tf::json::put). The options object is made whole
  // before a member goes into it: a null member made an object by its first key, with no memory
  // for that object, would be left half-made, beyond any destructor.
  using tf::json::put;
  tf::json::Held body = tf::json::Value::object();
  put(*body, "model", model);
  put(*body, "prompt", prompt);
  put(*body, "stream", false);
  put(*body, "keep_alive", applied.keep_alive);
  // put returns the member placed in body, so the options below are written into an object body
  // already owns.
  tf::json::Value& options = put(*body, "options", tf::json::Value::object());
  put(options, "num_ctx", applied.num_ctx);
  put(options, "num_predict", applied.num_predict);
  // Only options that were set are written; unset ones are left out of the body.
  if (applied.seed) put(options, "seed", *applied.seed);
  if (applied.temperature) put(options, "temperature", widen(*applied.temperature));
  if (applied.top_p) put(options, "top_p", widen(*applied.top_p));
  if (applied.top_k) put(options, "top_k", *applied.top_k);
  return body.take();
}

// Cheap refusals come first: cancel and backend flags, then the trust policy over the request
// alone, before any decryption is attempted.
tf::Result<RanJob, RunError> run_job(const AgentConfig& agent, const RunRequest& request,
                                     const JobEnvironment& environment) {
  // Admitted: the backend flag, then the policy over the request alone.
  if (job_cancelled(environment) || (agent.backend_ok && !agent.backend_ok->get())) return fail(Kind::NodeKilled);
  const trust::NodeTrustContext node{agent.trust_class, agent.owner_id, agent.customer_id, agent.trust_domain};
  const tf::json::Held request_value = run_request_to_value(request);
  if (auto allowed = trust::assert_node_may_execute(node, *request_value); !allowed) {
    return fail(Kind::TrustDenied, std::string(trust::display_text(allowed.error())));
  }

  // Opened.
  auto opened = open_job(agent, request, environment);
  if (!opened) return tf::err(std::move(opened.error()));
  RanJob job;
  job.started = tf::now_rfc3339_utc_millis();
  job.input = std::move(opened->input);
  job.payload = opened->payload.take();
  job.caller_key = std::move(opened->caller_key);

  // Prepared.
  job.model = payload_model(string_member(job.payload, "model"), request).value_or(std::string(kDefaultModel));
  job.prompt = string_member(job.payload, "prompt").value_or("");
  job.requested = inference::inference_options_from_payload(job.payload);
  // A pinned seed from the request overrides any seed in the payload before validation, so it
  // passes the same limits.
  if (request.pinned_seed) job.requested.seed = *request.pinned_seed;
  auto applied = inference::validate_options(job.requested, inference::kJobLimits);
  // An option error carries its detail in the RunError next to its display text.
  if (!applied) return tf::err(RunError{Kind::OptionRejected, applied.error().display(), applied.error()});
  job.applied = std::move(*applied);
  // The allowlist is checked only when one is given, and a refused model's tag becomes the error
  // text.
  if (environment.allowlist && !model_manager::allowlist::require_allowlisted(*environment.allowlist, job.model)) {
    return fail(Kind::ModelNotAllowlisted, job.model);
  }

  // Running, with the heartbeat alongside; it has ended before the result is looked at.
  tf::Result<tf::json::Held, RunError> result = fail(Kind::OllamaUnavailable, "ollama unavailable");
  {
    // The two trailing nulls leave the progress counter and the stop notifier to JobHeartbeat,
    // which makes fresh ones.
    HeartbeatTask beats{agent.scheduler_url,
                        request.job_id,
                        agent.heartbeat_interval_secs,
                        agent.backend_ok,
                        agent.kill_notify,
                        nullptr,
                        nullptr};
    // Without a shared runtime, a one-thread runtime is made for this job alone. The explicit stop
    // below ends the heartbeat before the result is read.
    JobHeartbeat heartbeat(std::move(beats),
                           environment.heartbeats ? environment.heartbeats : std::make_shared<HeartbeatRuntime>(1));
    result = environment.sandbox ? run_in_sandbox(*environment.sandbox, job.model, job.prompt, job.applied.num_predict,
                                                  environment.cancelled, environment.runtime_client)
                                 : run_direct(agent, job.model, job.prompt, job.applied, environment.sleep,
                                              environment.cancelled, environment.runtime_client);
    heartbeat.stop();
  }
  // Cut off by a stop, whatever the runtime's request made of it.
  if (job_cancelled(environment)) return fail(Kind::NodeKilled);
  if (!result) return tf::err(std::move(result.error()));
  job.result = result->take();
  return job;
}

}  // namespace nightweave_core::agent
