#pragma once
// Leaving the mesh and this node's entry in the mesh's node list. Both requests go to the service
// that enrolled the node (the settings' scheduler_url), which issued the node id they carry.

#include <functional>
#include <string>

#include "mesh/errors.hpp"
#include "mesh/join.hpp"
#include "mesh/membership_deps.hpp"
#include "nightweave_core/mesh.hpp"
#include "tf/result.hpp"

namespace tallowfinch::core {
class AppHandle;
}
namespace tallowfinch::state {
struct AppState;
struct RuntimeSlots;
}  // namespace tallowfinch::state

namespace tallowfinch::mesh {

// Runs where it may block (the blocking pool). From its first turn to its last the membership is
// the leave's: no start, re-arm or join begins or places a worker (they end with left_during).
// In its first turn: the node worker taken out of the slot with running off (new jobs refused)
// and pending agents signalled, and the agent port cleared; and the leave's mark
// (state::mark_leave_begun): the file says not joined with start at login off from here, and
// start at login is turned off when that save succeeded, while memory keeps the membership until
// the last turn. A quit before the last turn runs it (stop_node_worker); a process that ends
// otherwise comes back not joined. Then the signed "draining" heartbeat
// (its outcome does not matter; skipped without a node id or node keys), then the worker's server
// drained and closed, outside the turn. In its last turn: any worker that is in the slot all the
// same taken and stopped, joined, node_id, enroll_token and autostart cleared on the live record
// and saved, and start at login turned off (a failure there is ignored); such a worker's server
// is closed before the leave ends. The error is the save's (settings_not_saved); the node is
// stopped and the record changed even then.
tf::Status<MeshError> leave_mesh(core::AppHandle& app, state::RuntimeSlots& slots, state::AppState& state,
                                 const MembershipDeps& deps);

// Under the membership mutex, the leave's writes: joined, node_id, enroll_token and autostart
// cleared on the live record and saved, then start at login turned off (its failure ignored). The
// error is the save's; the record is changed in memory even then, and start at login left as it is.
tf::Status<state::StoreError> write_left_locked(core::AppHandle& app, state::AppState& state);

// One leave at a time: a leave asked for while one runs (drains) is answered with that leave's
// result when it ends, and holds no thread meanwhile. It shares the join's way of sharing a run.
class LeaveGate {
 public:
  using Done = std::function<void(const tf::Status<MeshError>&)>;
  void run(const std::function<tf::Status<MeshError>()>& leave, Done done);

 private:
  JoinGate runs_;
};

// leave_mesh through the gate, answering through `done`. Switch off: contribute_unavailable at once.
void leave_mesh_once(LeaveGate& gate, core::AppHandle& app, state::RuntimeSlots& slots, state::AppState& state,
                     const MembershipDeps& deps, LeaveGate::Done done);

// This node's entry in the node list. Without a node id the node is in no list: "node not found"
// at once, without a request. An entry under another id is node_mismatch.
tf::Result<nightweave_core::mesh::MeshNodeView, MeshError> get_mesh_view(state::AppState& state,
                                                                         const MembershipDeps& deps);

}  // namespace tallowfinch::mesh
