#pragma once
// The agent's identity and settings: who the node is, how it opens and signs jobs, where its
// model runtime and scheduler are, and the flag and signal a job watches.

#include <memory>
#include <optional>
#include <string>

#include "nightweave_core/agent/signals.hpp"
#include "nightweave_core/crypto/sealing.hpp"
#include "nightweave_core/crypto/secret_bytes.hpp"

namespace nightweave_core::agent {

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
};

}  // namespace nightweave_core::agent
