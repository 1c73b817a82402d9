#pragma once
// The node worker: the agent server as the application keeps track of it, in the node-worker slot
// of RuntimeSlots. With the contribute switch off its start does nothing and the slot stays empty;
// stopping it at exit then only clears the agent port.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "nightweave_core/agent/node_runtime.hpp"
#include "nightweave_core/crypto/node_keys.hpp"
#include "state/node_worker.hpp"
#include "tf/result.hpp"

namespace tallowfinch::state {
struct AppState;
struct RuntimeSlots;
}  // namespace tallowfinch::state

namespace tallowfinch::mesh {

using state::NodeWorker;
struct MembershipDeps;

// What a flow hands to the agent server's start. The agent gets a fresh backend flag (true) and
// kill signal; its trust identity is the self device of node_id.
struct AgentStart {
  std::string node_id;
  nightweave_core::crypto::NodeKeys keys;
  std::string ollama_url;
  std::optional<std::string> scheduler_url;
  std::vector<std::string> allowed_models;
  std::shared_ptr<nightweave_core::agent::NodeRuntime> runtime;
  std::uint16_t port = 0;  // 0: an ephemeral port on 127.0.0.1 (tests); else all interfaces
};

struct StartedAgent {
  std::uint16_t port = 0;
  std::shared_ptr<NodeWorker> worker;
};

// Starts an agent server; the error is the bind failure's text.
using AgentStarter = std::function<tf::Result<StartedAgent, std::string>(AgentStart)>;

// The real one: the agent server of the node library, serving until stopped or the process ends.
tf::Result<StartedAgent, std::string> start_agent_server_worker(AgentStart start);

// Builds and starts the node worker from the settings and the keystore gate's keys, or re-arms
// the worker already in the slot (its server keeps its port). Switch off: copies the settings,
// drops the copy and succeeds at once.
tf::Status<std::string> start_mesh_worker(state::AppState& state, state::RuntimeSlots& slots,
                                          const MembershipDeps& deps);

// The setup hook's task: start_mesh_worker, logging "mesh worker start skipped: {}" on failure.
void mesh_worker_start_task(std::shared_ptr<state::AppState> state, std::shared_ptr<state::RuntimeSlots> slots);

// After a successful keystore read: start_mesh_worker, logging whether the worker started.
void keystore_late_arrival_worker(std::shared_ptr<state::AppState> state, std::shared_ptr<state::RuntimeSlots> slots);

// Signals a worker to stop (shutdown waiters woken, running cleared) without taking it out.
void signal_worker(NodeWorker& worker);
// Signals the worker and closes its server, so that its port is free again. Waits for the jobs it
// is running, which the signal has told to stop.
void close_worker(NodeWorker& worker);

// Puts a worker into the slot; one already there is released without being stopped.
void put_worker(state::RuntimeSlots& slots, std::shared_ptr<NodeWorker> worker);
// Takes the worker out of the slot (none when it is empty).
std::shared_ptr<NodeWorker> take_worker(state::RuntimeSlots& slots);

// The agent's node id and trust identity (owner and domain follow the id).
void set_worker_node_id(NodeWorker& worker, const std::string& node_id);

// At exit: takes the worker out of its slot and signals it, then clears the agent port. Never
// fails. Its server is left to end with the process.
void stop_node_worker(state::RuntimeSlots& slots, state::AppState& state);

// When leaving: stop_node_worker, and the server closed so that a later join can bind its port.
void stop_and_close_node_worker(state::RuntimeSlots& slots, state::AppState& state);

}  // namespace tallowfinch::mesh
