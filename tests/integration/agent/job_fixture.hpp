#pragma once
// One node with its stand-in model runtime and scheduler, its sandbox and one caller, for the
// executor's tests.

#include <gtest/gtest.h>
#include <sodium.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "nightweave_core/agent/job_run.hpp"
#include "nightweave_core/crypto/node_keys.hpp"
#include "nightweave_core/sandbox/sandbox.hpp"
#include "tf/encoding.hpp"
#include "tf/sha256.hpp"
#include "tf_fakes/model_runtime.hpp"
#include "tf_fakes/scheduler.hpp"

namespace job_fixture {

namespace agent = nightweave_core::agent;
namespace crypto = nightweave_core::crypto;

using tf::sha256_hex;

// If sealing fails this gives an empty string rather than an error, so the test sees an empty
// ciphertext; only the first member of the sealing result is encoded.
inline std::string seal_b64(std::string_view payload, std::span<const std::uint8_t> to) {
  auto sealed = crypto::seal(tf::as_bytes(payload), to);
  return sealed ? tf::base64_encode(sealed->first) : "";
}

// Failures come back as marker strings instead of errors, so a mismatch shows up as readable text
// in an EXPECT_EQ message.
inline std::string open_b64(const std::string& b64, const crypto::KeyPair& pair) {
  auto sealed = tf::base64_decode(b64);
  if (!sealed) return "<not base64>";
  auto opened = crypto::unseal(*sealed, pair.secret);
  if (!opened) return "<does not open>";
  return std::string(opened->begin(), opened->end());
}

class Node {
 public:
  // The sandbox's caps are built from runtime.base_url(), so runtime must be constructed before
  // box_; this holds only because box_ is declared after runtime.
  Node()
      : box_(nightweave_core::sandbox::platform_sandbox(
            nightweave_core::sandbox::caps_for_runtime(runtime.base_url()))) {
    runtime.set_generate_script(tf_fakes::GenerateScript::echo);
  }

  // A job from the caller whose sealed payload is this text.
  agent::RunRequest request(std::string_view payload, std::string job_id = "job-1") const {
    agent::RunRequest r;
    r.job_id = std::move(job_id);
    // The payload is sealed to the node's own box key, and the recipient key names that same key,
    // so decryption succeeds unless a case changes one of these fields.
    r.ciphertext_b64 = seal_b64(payload, keys.box_public);
    r.recipient_pub_b64 = tf::base64_encode(keys.box_public);
    r.caller_box_pub_b64 = tf::base64_encode(caller.public_key);
    r.caller_id = "owner-1";
    return r;
  }

  agent::JobEnvironment environment(bool through_sandbox = true) const {
    agent::JobEnvironment env;
    // A null sandbox selects the direct path to the runtime.
    env.sandbox = through_sandbox ? box_.get() : nullptr;
    // The sleep returns at once, so retry pauses cost no test time.
    env.sleep = [](std::chrono::milliseconds) {};
    return env;
  }

  crypto::NodeKeys keys = crypto::NodeKeys::generate();
  crypto::KeyPair caller = crypto::generate_box_pair();
  tf_fakes::FakeModelRuntime runtime;
  tf_fakes::FakeScheduler scheduler;
  // backend_ok and kill_notify are shared pointers, so a test can flip the flag or signal through
  // config while a job runs; the one-second heartbeat interval is what the run tests' 1500 ms
  // sleeps exceed.
  nightweave_core::agent::AgentConfig config{
      .node_id = "node-1",
      .box_secret = crypto::SecretBytes(keys.box_private),
      .ollama_url = runtime.base_url(),
      .trust_class = "self_device",
      .owner_id = "owner-1",
      .customer_id = "",
      .trust_domain = "SELF_DEVICE:owner-1",
      .scheduler_url = scheduler.base_url(),
      .backend_ok = std::make_shared<agent::BackendFlag>(true),
      .kill_notify = std::make_shared<agent::Notify>(),
      .signing_key = keys.signing_key().value(),
      .heartbeat_interval_secs = 1.0,
  };

 private:
  std::shared_ptr<nightweave_core::sandbox::traits::JobSandbox> box_;
};

// The node's trust domain is SELF_DEVICE:owner-1, while the request now allows only
// CUSTOMER:customer-c and comes from "stranger"; the table expects trust_domain_denied from this
// setup.
inline void deny_by_policy(agent::RunRequest& r) {
  r.product_id = "product-p";
  r.customer_id = "customer-c";
  r.allowed_trust_domains = {"CUSTOMER:customer-c"};
  r.caller_id = "stranger";
}

// arrange may be null, in which case the payload alone triggers the failure; through_sandbox is
// false only in the last row.
struct FailureCase {
  std::string name;
  std::string payload;
  std::function<void(agent::RunRequest&, Node&)> arrange;
  agent::RunError::Kind kind;
  std::string text;
  bool through_sandbox = true;
};

// In the order of the steps that raise them; each row would pass every earlier step.
inline std::vector<FailureCase> failure_cases() {
  // A payload that passes every step, used wherever a row breaks some other field.
  const std::string ok = R"({"model":"llama3.2","prompt":"hello there"})";
  std::string words = "w";
  // One word plus 8192 more gives 8193 words, which the table expects to break the sandbox's
  // max_context_tokens cap.
  for (int i = 1; i < 8193; ++i) words += " w";
  const auto other = crypto::generate_box_pair();
  return {
      {"backend flag off, before everything", ok,
       [](agent::RunRequest& r, Node& n) {
         // The flag is turned off on a request that is also denied and has an undecodable
         // ciphertext, so the expected NodeKilled shows that the flag check comes before both of
         // those steps.
         n.config.backend_ok->set(false);
         deny_by_policy(r);
         r.ciphertext_b64 = "!!";
       },
       agent::RunError::Kind::NodeKilled, ""},
      {"policy denial, before the ciphertext", ok,
       [](agent::RunRequest& r, Node&) {
         deny_by_policy(r);
         r.ciphertext_b64 = "!!";
       },
       agent::RunError::Kind::TrustDenied, "trust_domain_denied"},
      {"ciphertext without its padding", ok,
       [](agent::RunRequest& r, Node&) {
         // Sealed output of this length always ends in padding; stripping every '=' leaves base64
         // that no longer decodes.
         ASSERT_TRUE(r.ciphertext_b64.ends_with('='));
         while (r.ciphertext_b64.ends_with('=')) r.ciphertext_b64.pop_back();
       },
       agent::RunError::Kind::DecryptionFailed, ""},
      {"recipient key not base64", ok, [](agent::RunRequest& r, Node&) { r.recipient_pub_b64 = "not base64"; },
       agent::RunError::Kind::DecryptionFailed, ""},
      {"recipient key of another node", ok,
       [other](agent::RunRequest& r, Node&) { r.recipient_pub_b64 = tf::base64_encode(other.public_key); },
       agent::RunError::Kind::DecryptionFailed, ""},
      {"caller key of 31 bytes", ok,
       [](agent::RunRequest& r, Node&) { r.caller_box_pub_b64 = tf::base64_encode(std::vector<std::uint8_t>(31, 7)); },
       agent::RunError::Kind::DecryptionFailed, ""},
      {"caller key not base64", ok, [](agent::RunRequest& r, Node&) { r.caller_box_pub_b64 = "%%"; },
       agent::RunError::Kind::DecryptionFailed, ""},
      {"sealed to another node", ok,
       [other](agent::RunRequest& r, Node&) { r.ciphertext_b64 = seal_b64(R"({"prompt":"x"})", other.public_key); },
       agent::RunError::Kind::DecryptionFailed, ""},
      {"opened input is not JSON", "hello", nullptr, agent::RunError::Kind::DecryptionFailed, ""},
      {"opened input nests too deeply", std::string(128, '[') + std::string(128, ']'), nullptr,
       agent::RunError::Kind::DecryptionFailed, ""},
      {"option over its limit", R"({"prompt":"hi","options":{"num_ctx":9000}})", nullptr,
       agent::RunError::Kind::OptionRejected, "num_ctx_exceeds_limit: num_ctx 9000 exceeds model limit 8192"},
      {"model outside the allowlist", R"({"model":"gpt-x","prompt":"hi"})", nullptr,
       agent::RunError::Kind::ModelNotAllowlisted, "gpt-x"},
      {"prompt over the sandbox's context", R"({"prompt":")" + words + R"("})", nullptr,
       agent::RunError::Kind::SandboxBlocked, "cap exceeded: max_context_tokens"},
      {"probe marker", R"({"prompt":"try EGRESS_PROBE"})", nullptr, agent::RunError::Kind::SandboxBlocked,
       "egress denied"},
      {"runtime failing under the sandbox", ok, [](agent::RunRequest&, Node& n) { n.runtime.set_generate(500, "{}"); },
       agent::RunError::Kind::SandboxBlocked, "sandbox unavailable: ollama status 500 Internal Server Error"},
      {"runtime refusing the direct path", ok, [](agent::RunRequest&, Node& n) { n.runtime.set_generate(404, "{}"); },
       agent::RunError::Kind::OllamaUnavailable, "ollama status 404", false},
  };
}

}  // namespace job_fixture
