#pragma once
// Joining the mesh: consent and sign-in checked, the node keys stored, the host assessed, the node
// registered with the control plane (one session refresh and retry on an authorisation refusal),
// the agent server started, the node enrolled with the scheduler, start at login turned on, the
// membership written into the settings and saved, and the agent kept as the node worker. A node
// that has joined already only gets its node worker started.
//
// The join runs on a thread of its own (a long wait: it may wait minutes for the node keys) and
// calls its steps directly. From its agent's start to the slot it takes turns with the other
// membership flows: the agent is pending (a revoke or leave signals it), and just before it serves
// the live record is checked again; a revoke or a leave since the join began closes the agent and
// writes nothing, and a join that begins while a leave is under way ends at once (the leave owns
// the membership until it has written "not joined"). Every failure after the agent started leaves
// the record, the file, start at login and the agent port as they were; one after the enrollment
// also sends the scheduler the node's signed "draining" heartbeat. Its steps, in order: the keys
// stored, the host assessed, the node registered, the pending agent started, the node enrolled, the
// membership committed in the membership's turn, and after a failed commit the "draining"
// announced.
//
// One join runs at a time: a call made while one runs is answered with its result when it ends.

#include <functional>
#include <memory>
#include <string>

#include "mesh/errors.hpp"
#include "mesh/membership_deps.hpp"
#include "mesh/run_gate.hpp"
#include "tf/result.hpp"

namespace tallowfinch::core {
class AppHandle;
}
namespace tallowfinch::state {
struct AppState;
struct RuntimeSlots;
}  // namespace tallowfinch::state

namespace tallowfinch::mesh {

inline constexpr std::string_view kProductName = "tallowfinch";

// The node id, or why the join failed.
using JoinResult = tf::Result<std::string, MeshError>;

// Shares one run among the callers that arrive while it is under way.
class JoinGate {
 public:
  using Done = std::function<void(const JoinResult&)>;
  // Runs the join on this thread, unless one runs already: then `done` is kept and called with
  // that run's result when it ends, and this returns at once, holding no thread while it waits.
  // A join that throws ends with join_interrupted and what it threw ("the join was interrupted"
  // when it threw something other than a std::exception); either way the gate is free again and every
  // caller is answered, also when one caller's `done` throws (that is thrown on afterwards).
  void run(const std::function<JoinResult()>& join, Done done);
  // The same, waiting for the result.
  JoinResult run(const std::function<JoinResult()>& join);

 private:
  RunGate<JoinResult> runs_;
};

// The whole join; the node id or the failure. Switch off: contribute_unavailable, and nothing is
// read or changed.
JoinResult join_mesh(core::AppHandle& app, state::RuntimeSlots& slots, state::AppState& state,
                     const MembershipDeps& deps);

// join_mesh through the gate, so that overlapping calls share one run.
JoinResult join_mesh_once(JoinGate& gate, core::AppHandle& app, state::RuntimeSlots& slots, state::AppState& state,
                          const MembershipDeps& deps);
// The same, answering through `done` (a caller that finds a run under way returns at once).
void join_mesh_once(JoinGate& gate, core::AppHandle& app, state::RuntimeSlots& slots, state::AppState& state,
                    const MembershipDeps& deps, JoinGate::Done done);

}  // namespace tallowfinch::mesh
