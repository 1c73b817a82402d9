#pragma once
// The agent's identity and settings: who the node is, how it opens and signs jobs, where its
// model runtime and scheduler are, and the flag and signal a job watches.

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "nightweave_core/agent/signals.hpp"
#include "nightweave_core/crypto/sealing.hpp"
#include "nightweave_core/crypto/secret_bytes.hpp"

namespace nightweave_core::agent {

// How long each of the model runtime's fact queries after a job's inference may take; a query
// that runs out of time leaves its fact empty. Tests shorten or lengthen them.
struct RuntimeFactLimits {
  std::chrono::milliseconds show{std::chrono::seconds(5)};
  std::chrono::milliseconds tags{std::chrono::seconds(3)};
  std::chrono::milliseconds version{std::chrono::seconds(3)};
};

// The starters hand over a complete record.
struct AgentConfig {
  std::string node_id;
  crypto::SecretBytes box_secret;  // the node's box secret key; opens each job's payload
  std::string ollama_url;          // base URL of the local model runtime
  std::string trust_class;
  std::string owner_id;
  std::string customer_id;  // empty for a self device
  std::string trust_domain;
  std::optional<std::string> scheduler_url;  // for the job heartbeat
  std::shared_ptr<BackendFlag> backend_ok;
  std::shared_ptr<Notify> kill_notify;
  crypto::SigningKey signing_key;  // signs the receipts
  double heartbeat_interval_secs = 1.0;
  RuntimeFactLimits fact_limits{};
};

}  // namespace nightweave_core::agent
