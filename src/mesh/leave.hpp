#pragma once
// Leaving the mesh and this node's entry in the mesh's node list. Both requests go to the service
// that enrolled the node (the settings' scheduler_url), which issued the node id they carry.

#include <functional>
#include <memory>
#include <string>

#include "mesh/errors.hpp"
#include "mesh/membership_deps.hpp"
#include "mesh/node_worker.hpp"
#include "mesh/run_gate.hpp"
#include "nightweave_core/mesh.hpp"
#include "state/app_settings.hpp"
#include "tf/result.hpp"

namespace tallowfinch::core {
class AppHandle;
}
namespace tallowfinch::state {
struct AppState;
struct RuntimeSlots;
}  // namespace tallowfinch::state

namespace tallowfinch::mesh {

// A leave from its first turn to its last. From the first turn on the membership is the leave's:
// no start, re-arm or join begins or places a worker (they end with left_during).
//
// Its first turn (the constructor) touches only memory, the membership's turn and the small
// settings file, so it may run at once wherever the leave is asked (the event loop): the node
// worker taken out of the slot with running off (new jobs refused) and pending agents signalled,
// the agent port cleared, and the leave's mark (state::mark_leave_begun): the file says not joined
// with start at login off from here, and start at login is turned off when that save succeeded,
// while memory keeps the membership until the last turn. A quit before the last turn runs it
// (stop_node_worker); a process that ends otherwise comes back not joined.
//
// finish, where it may block: the signed "draining" heartbeat (its outcome does not matter;
// skipped without a node id or node keys), then the worker's server drained and closed, outside
// the turn (a heartbeat or drain that fails in any way, a throw included, gets a line and the leave
// goes on), then the last turn: any worker that is in the slot all the same taken and stopped,
// joined, node_id, enroll_token and autostart cleared on the live record and saved, and start at
// login turned off (a failure there is ignored); such a worker's server is closed before the leave
// ends. The error is the save's (settings_not_saved); the node is stopped and the record changed
// even then.
//
// finish_now, where nothing may wait (the rest could not be handed to a thread): the last turn
// alone, without the heartbeat and without a drain; every worker is signalled (jobs refused) and
// its server left to end with the process, as at exit.
//
// A leave that ends without either (its owner let it go) ends its mark and its count: memory keeps
// the membership, and the next save writes it.
class Leave {
 public:
  Leave(core::AppHandle& app, state::RuntimeSlots& slots, state::AppState& state);
  ~Leave();
  Leave(const Leave&) = delete;
  Leave& operator=(const Leave&) = delete;

  tf::Status<MeshError> finish(const MembershipDeps& deps);
  tf::Status<MeshError> finish_now();

 private:
  // The last turn, then the end of the count; a worker taken there is closed between the two when
  // `close_stray` (finish), else left to end with the process (finish_now).
  tf::Status<MeshError> last_turn(bool close_stray);
  // Under the membership mutex, each once: the file's mark ends (the last turn), and the count of
  // leaves under way (after any server the leave closes).
  void end_mark_locked();
  void end_count_locked();

  core::AppHandle& app_;
  state::RuntimeSlots& slots_;
  state::AppState& state_;
  std::shared_ptr<NodeWorker> worker_;  // taken in the first turn
  state::AppSettings copy_;             // the record as the first turn found it
  bool mark_ended_ = false;
  bool count_ended_ = false;
};

// The whole leave on this thread: its first turn, then finish. Switch off: contribute_unavailable
// and nothing is touched.
tf::Status<MeshError> leave_mesh(core::AppHandle& app, state::RuntimeSlots& slots, state::AppState& state,
                                 const MembershipDeps& deps);

// Under the membership mutex, the leave's writes: joined, node_id, enroll_token and autostart
// cleared on the live record and saved, then start at login turned off (its failure ignored). The
// error is the save's; the record is changed in memory even then, and start at login left as it is.
tf::Status<state::StoreError> write_left_locked(core::AppHandle& app, state::AppState& state);

// One leave at a time: a leave asked for while one runs (drains) is answered with that leave's
// result when it ends, and holds no thread meanwhile.
using LeaveGate = RunGate<tf::Status<MeshError>>;

// Where a leave's rest runs: a thread that queues behind nothing (Executor::post_long). It may
// throw when it cannot take the work.
using LeaveRest = std::function<void(std::function<void()>)>;

// A leave through the gate, begun at once: switch off, contribute_unavailable through `done` at
// once. Otherwise, unless a leave runs already (then `done` waits for its end), its first turn runs
// on this thread before this returns, and its finish is handed to `rest`; the gate answers when it
// ends. When `rest` throws, the leave ends here with finish_now. The caller keeps the gate, app,
// slots, state and deps alive until `rest` has run what it was handed.
void leave_mesh_once(LeaveGate& gate, core::AppHandle& app, state::RuntimeSlots& slots, state::AppState& state,
                     const MembershipDeps& deps, const LeaveRest& rest, LeaveGate::Done done);

// This node's entry in the node list. Without a node id the node is in no list: "node not found"
// at once, without a request. An entry under another id is node_mismatch.
tf::Result<nightweave_core::mesh::MeshNodeView, MeshError> get_mesh_view(state::AppState& state,
                                                                         const MembershipDeps& deps);

}  // namespace tallowfinch::mesh
