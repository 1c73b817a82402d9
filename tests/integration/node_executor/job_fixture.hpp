#pragma once
// One node with its stand-in model runtime and scheduler, its sandbox and one caller, for the
// executor's tests.

#include <sodium.h>

#include <memory>
#include <string>
#include <string_view>

#include "nightweave_core/agent/job_run.hpp"
#include "nightweave_core/crypto/node_keys.hpp"
#include "nightweave_core/sandbox/sandbox.hpp"
#include "tf/encoding.hpp"
#include "tf_fakes/model_runtime.hpp"
#include "tf_fakes/scheduler.hpp"

namespace job_fixture {

namespace agent = nightweave_core::agent;
namespace crypto = nightweave_core::crypto;

inline std::string sha256_hex(std::string_view s) {
  std::uint8_t digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(s.data()), s.size());
  return tf::bytes_to_hex(digest);
}

inline std::string seal_b64(std::string_view payload, std::span<const std::uint8_t> to) {
  auto sealed = crypto::seal(tf::as_bytes(payload), to);
  return sealed ? tf::base64_encode(sealed->first) : "";
}

// Each failure comes back as bracketed marker text instead of an error, so a comparison with the
// expected plaintext fails with a readable value.
inline std::string open_b64(const std::string& b64, const crypto::KeyPair& pair) {
  auto sealed = tf::base64_decode(b64);
  if (!sealed) return "<not base64>";
  auto opened = crypto::unseal(*sealed, pair.secret);
  if (!opened) return "<does not open>";
  return std::string(opened->begin(), opened->end());
}

class Node {
 public:
  // The sandbox's caps come from the runtime's URL. The runtime is already built here because
  // members initialize in declaration order and box_ is declared last. The echo script makes
  // generate answer with the prompt.
  Node() : box_(nightweave_core::sandbox::platform_sandbox(nightweave_core::sandbox::caps_for_runtime(runtime.base_url()))) {
    runtime.set_generate_script(tf_fakes::GenerateScript::echo);
  }

  // A job from the caller whose sealed payload is this text.
  agent::RunRequest request(std::string_view payload, std::string job_id = "job-1") const {
    agent::RunRequest r;
    r.job_id = std::move(job_id);
    // The payload is sealed to the node's own box key, which the recipient field also names, and
    // the request is sent as owner-1, the config's owner. So the request passes decryption and
    // policy until a test alters a field.
    r.ciphertext_b64 = seal_b64(payload, keys.box_public);
    r.recipient_pub_b64 = tf::base64_encode(keys.box_public);
    r.caller_box_pub_b64 = tf::base64_encode(caller.public_key);
    r.caller_id = "owner-1";
    return r;
  }

  agent::JobEnvironment environment(bool through_sandbox = true) const {
    agent::JobEnvironment env;
    // Passing false leaves no sandbox, which is the direct path to the runtime. The sleep does
    // nothing, so any wait the job asks for costs no time.
    env.sandbox = through_sandbox ? box_.get() : nullptr;
    env.sleep = [](std::chrono::milliseconds) {};
    return env;
  }

  crypto::NodeKeys keys = crypto::NodeKeys::generate();
  crypto::KeyPair caller = crypto::generate_box_pair();
  tf_fakes::FakeModelRuntime runtime;
  tf_fakes::FakeScheduler scheduler;
  // backend_ok is shared so a test can clear it while a job runs. The one-second heartbeat
  // interval is what the heartbeat tests' 1500 ms sleeps exceed.
  nightweave_core::agent_server::AgentConfig config{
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

}  // namespace job_fixture
