#pragma once
// What the node-worker slot of RuntimeSlots holds: a running agent server as the application keeps
// track of it. The mesh module starts and stops it; the model download task hands it the models.
// Releasing a NodeWorker releases its references and stops nothing.

#include <cstdint>
#include <memory>

#include "nightweave_core/agent/signals.hpp"
#include "nightweave_core/agent_server/agent_state.hpp"
#include "nightweave_core/agent_server/http_transport.hpp"

namespace tallowfinch::state {

struct NodeWorker {
  // The serve task; releasing it does not stop the server.
  std::shared_ptr<nightweave_core::agent_server::HttpTransport> task;
  // The agent's kill signal (its config's kill_notify).
  std::shared_ptr<nightweave_core::agent::Notify> shutdown = nightweave_core::agent_server::default_kill_notify();
  // The agent's backend flag (its config's backend_ok): false makes the agent refuse jobs.
  std::shared_ptr<nightweave_core::agent::BackendFlag> running = nightweave_core::agent_server::default_backend_ok();
  std::shared_ptr<nightweave_core::agent_server::AgentState> agent;
  std::uint16_t port = 0;  // the port the server bound
};

}  // namespace tallowfinch::state
