#include "mesh/leave.hpp"

#include "core/app_handle.hpp"
#include "mesh/keystore_gate.hpp"
#include "mesh/node_worker.hpp"
#include "state/app_state.hpp"
#include "state/runtime_slots.hpp"
#include "state/settings_store.hpp"

namespace tallowfinch::mesh {

namespace mesh_core = nightweave_core::mesh;

tf::Status<MeshError> leave_mesh(core::AppHandle& app, state::RuntimeSlots& slots, state::AppState& state,
                                 const MembershipDeps& deps) {
  if (!deps.contribute_enabled) return tf::err(MeshError(MeshError::Kind::contribute_unavailable));

  // In its turn the leave stops work first: the worker leaves the slot with running off (new jobs
  // are refused), pending agents are signalled, and a start or join under way gives up.
  std::shared_ptr<NodeWorker> worker;
  {
    std::lock_guard turn(slots.membership_mutex);
    ++slots.leaves;
    stop_work_locked(slots);
    worker = take_worker(slots);
    state.agent_port.replace(std::nullopt);
  }

  const state::AppSettings copy = state.settings.snapshot();
  if (copy.node_id && copy.keys) {
    const std::string timestamp = deps.now_text();
    auto heartbeat = mesh_core::make_node_heartbeat(*copy.node_id, "draining", timestamp, copy.keys->sign_private);
    // Whatever the service answers, or if it does not, the node leaves.
    if (heartbeat) (void)deps.send_heartbeat(copy.scheduler_url, *copy.node_id, *heartbeat);
  }

  // The drain, outside the turn so that a revoke meanwhile still wins at once: jobs in flight
  // answer within the server's bound, the rest are cancelled and not booked; then the port is free.
  if (worker) close_worker(*worker);

  tf::Status<state::StoreError> saved = tf::Unit{};
  {
    std::lock_guard turn(slots.membership_mutex);
    ++slots.leaves;  // a start begun during the drain, from a record that still said joined, gives up
    saved = state::update_and_persist(state, [](state::AppSettings& s) {
      s.joined = false;
      s.node_id.reset();
      s.enroll_token.reset();
      s.autostart = false;
    });
  }
  if (!saved) return tf::err(MeshError(saved.error()));
  (void)app.autostart().disable();
  return tf::Unit{};
}

tf::Result<mesh_core::MeshNodeView, MeshError> get_mesh_view(state::AppState& state, const MembershipDeps& deps) {
  if (!deps.contribute_enabled) return tf::err(MeshError(MeshError::Kind::contribute_unavailable));
  const state::AppSettings copy = state.settings.snapshot();
  if (!copy.node_id) return tf::err(MeshError(mesh_core::MeshGuardError::node_not_found));

  TF_ASSIGN_OR_RETURN(const auto list, deps.fetch_node_list(copy.scheduler_url));
  TF_ASSIGN_OR_RETURN(mesh_core::MeshNodeView own, mesh_core::own_node_from_list(list, *copy.node_id));
  if (own.node_id != *copy.node_id) return tf::err(MeshError(MeshError::Kind::node_mismatch));
  return own;
}

}  // namespace tallowfinch::mesh
