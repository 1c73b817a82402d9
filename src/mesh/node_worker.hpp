#pragma once
// The node worker: the agent server as the application keeps track of it, in the node-worker slot
// of RuntimeSlots. With the contribute switch off its start does nothing and the slot stays empty;
// stopping it at exit then only clears the agent port.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mesh/errors.hpp"
#include "nightweave_core/agent/node_runtime.hpp"
#include "nightweave_core/crypto/node_keys.hpp"
#include "state/node_worker.hpp"
#include "tf/result.hpp"

namespace tallowfinch::core {
class AppHandle;
}
namespace tallowfinch::state {
struct AppState;
struct AppSettings;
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
  std::shared_ptr<NodeWorker> worker;  // serving on worker->port
};

// Starts an agent server; the error is the bind failure (agent_not_started) or unusable keys.
using AgentStarter = std::function<tf::Result<StartedAgent, MeshError>(AgentStart)>;

// The real one: the agent server of the node library, serving until stopped or the process ends.
tf::Result<StartedAgent, MeshError> start_agent_server_worker(AgentStart start);

// ---- turns (RuntimeSlots::membership_mutex) ----

// The leave and revoke counts a flow began under, and whether a leave was under way then (the
// flow then gives up at once with left_during).
struct MembershipCounts {
  std::uint64_t leaves = 0;
  std::uint64_t revokes = 0;
  bool leaving = false;
};
MembershipCounts membership_counts(state::RuntimeSlots& slots);

// Under the membership mutex, just before a flow lets a worker serve: why it must not
// (consent_revoked_during, or left_during the flow: a leave began since, or one is under way),
// none when it may.
std::optional<MeshError> membership_lost(const state::RuntimeSlots& slots, const MembershipCounts& began,
                                         const state::AppSettings& live, const MembershipDeps& deps,
                                         std::string_view flow);

// Under the membership mutex: the slot's worker and every pending one told to stop (running off,
// shutdown signalled); nothing is taken out or closed.
void stop_work_locked(state::RuntimeSlots& slots);

// Under the membership mutex: the worker is no longer pending.
void drop_pending_locked(state::RuntimeSlots& slots, const std::shared_ptr<NodeWorker>& worker);

// Builds and starts the node worker from the settings and the keystore gate's keys, or re-arms the
// worker already in the slot (its server keeps its port and it stays in the slot). A leave under
// way ends it at once (left_during). Runs where it may block (a thread of its own at launch and in
// a join's re-arm, the blocking pool after a late keystore read): it waits for the keys and starts
// the server itself. Just before the worker serves, the live record is checked again under the
// membership mutex; a revoke or leave since the start (or consent no longer given) ends it with
// the errors of membership_lost, a fresh server closed and nothing recorded. Switch off: copies
// the settings, drops the copy and succeeds at once.
tf::Status<MeshError> start_mesh_worker(state::AppState& state, state::RuntimeSlots& slots, const MembershipDeps& deps);

// The setup hook's task, on a thread of its own (a long wait): start_mesh_worker, logging "mesh worker start skipped:
// {}" on failure.
void mesh_worker_start_task(std::shared_ptr<state::AppState> state, std::shared_ptr<state::RuntimeSlots> slots,
                            std::shared_ptr<const MembershipDeps> deps);

// After a successful keystore read: start_mesh_worker, logging whether the worker started.
void keystore_late_arrival_worker(std::shared_ptr<state::AppState> state, std::shared_ptr<state::RuntimeSlots> slots,
                                  std::shared_ptr<const MembershipDeps> deps);

// Signals a worker to stop (shutdown waiters woken, running cleared) without taking it out.
void signal_worker(NodeWorker& worker);
// Signals the worker and stops its server, so that its port is free again: new jobs are refused,
// jobs in flight answer within the server's drain bound, the rest are cancelled unbooked. Never
// call it under the membership mutex.
void close_worker(NodeWorker& worker);

// Takes the worker out of the slot (none when it is empty).
std::shared_ptr<NodeWorker> take_worker(state::RuntimeSlots& slots);

// The agent's node id and trust identity (owner and domain follow the id).
void set_worker_node_id(NodeWorker& worker, const std::string& node_id);

// At exit: in its turn, counts as a leave (flows under way give up), signals the slot's worker and
// the pending ones and empties the slot, and finishes a leave under way: its last turn's writes
// (write_left_locked: not joined saved, start at login off) in this turn, without waiting for its
// heartbeat or its drain; then clears the agent port. Never fails. The servers, the leave's
// draining one too, are left to end with the process.
void stop_node_worker(core::AppHandle& app, state::RuntimeSlots& slots, state::AppState& state);

}  // namespace tallowfinch::mesh
