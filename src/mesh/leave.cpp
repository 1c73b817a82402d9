#include "mesh/leave.hpp"

#include <atomic>
#include <exception>
#include <optional>
#include <utility>

#include "core/app_handle.hpp"
#include "mesh/keystore_gate.hpp"
#include "mesh/node_worker.hpp"
#include "state/app_state.hpp"
#include "state/runtime_slots.hpp"
#include "state/settings_store.hpp"
#include "tf/diag.hpp"

namespace tallowfinch::mesh {

namespace mesh_core = nightweave_core::mesh;

namespace {

// Runs a step of a leave; what it throws becomes the failure its callers hear.
template <class Step>
tf::Status<MeshError> caught(Step step) {
  return interrupted_as_error(std::move(step), "the leave was interrupted");
}

}  // namespace

tf::Status<state::StoreError> write_left_locked(core::AppHandle& app, state::AppState& state) {
  auto saved = state::update_and_persist(state, state::clear_membership);
  if (saved) (void)app.autostart().disable();
  return saved;
}

Leave::Leave(core::AppHandle& app, state::RuntimeSlots& slots, state::AppState& state)
    : app_(app), slots_(slots), state_(state) {
  // The membership becomes the leave's, and work stops: the worker leaves the slot with running
  // off (new jobs are refused), pending agents are signalled, and a start or join under way gives
  // up. The file says not joined from here, and start at login is off, so that a process that ends
  // before the last turn does not serve again at its next launch.
  std::lock_guard turn(slots_.membership_mutex);
  ++slots_.leaves;
  ++slots_.leaving;
  try {
    stop_work_locked(slots_);
    worker_ = take_worker(slots_);
    state_.agent_port.replace(std::nullopt);
    if (state::mark_leave_begun(state_)) (void)app_.autostart().disable();
    copy_ = state_.settings.snapshot();
  } catch (...) {
    end_mark_locked();
    end_count_locked();
    throw;
  }
}

Leave::~Leave() {
  std::lock_guard turn(slots_.membership_mutex);
  end_mark_locked();
  end_count_locked();
}

void Leave::end_mark_locked() {
  if (mark_ended_) return;
  mark_ended_ = true;
  state::end_leave_mark(state_);
}

void Leave::end_count_locked() {
  if (count_ended_) return;
  count_ended_ = true;
  --slots_.leaving;
}

tf::Status<MeshError> Leave::last_turn(bool close_stray) {
  // "Not joined" written and start at login off. A worker found in the slot all the same is taken
  // and stopped.
  std::shared_ptr<NodeWorker> stray;
  tf::Status<state::StoreError> saved = tf::Unit{};
  {
    std::lock_guard turn(slots_.membership_mutex);
    stop_work_locked(slots_);
    stray = take_worker(slots_);
    state_.agent_port.replace(std::nullopt);
    saved = write_left_locked(app_, state_);
    end_mark_locked();
  }
  // A stray's server is closed before the membership is free again, so that nothing started after
  // the leave finds its port taken.
  if (stray && close_stray) close_worker(*stray);
  {
    std::lock_guard turn(slots_.membership_mutex);
    end_count_locked();
  }
  if (!saved) return tf::err(MeshError(saved.error()));
  return tf::Unit{};
}

tf::Status<MeshError> Leave::finish(const MembershipDeps& deps) {
  // Whatever the service answers, or if it does not, or if asking it fails in any way, the node
  // leaves: the leave has begun, and only its last turn ends it.
  auto sent = caught([&]() -> tf::Status<MeshError> {
    if (copy_.node_id && copy_.keys) {
      const std::string timestamp = deps.now_text();
      auto heartbeat = mesh_core::make_node_heartbeat(*copy_.node_id, "draining", timestamp, copy_.keys->sign_private);
      if (heartbeat) (void)deps.send_heartbeat(copy_.scheduler_url, *copy_.node_id, *heartbeat);
    }
    return tf::Unit{};
  });
  if (!sent) tf::diag::log("leave goes on without its heartbeat: {}", sent.error().display());

  // The drain, outside the turn so that a revoke meanwhile still wins at once: jobs in flight
  // answer within the server's bound, the rest are cancelled and not booked; then the port is free.
  // A drain that fails leaves the server to the exit; the last turn runs all the same.
  auto drained = caught([&]() -> tf::Status<MeshError> {
    if (worker_) close_worker(*worker_);
    return tf::Unit{};
  });
  if (!drained) tf::diag::log("leave goes on without its drain: {}", drained.error().display());

  return last_turn(true);
}

tf::Status<MeshError> Leave::finish_now() { return last_turn(false); }

tf::Status<MeshError> leave_mesh(core::AppHandle& app, state::RuntimeSlots& slots, state::AppState& state,
                                 const MembershipDeps& deps) {
  if (!deps.contribute_enabled) return tf::err(MeshError(MeshError::Kind::contribute_unavailable));
  Leave leave(app, slots, state);
  return leave.finish(deps);
}

void leave_mesh_once(LeaveGate& gate, core::AppHandle& app, state::RuntimeSlots& slots, state::AppState& state,
                     const MembershipDeps& deps, const LeaveRest& rest, LeaveGate::Done done) {
  if (!deps.contribute_enabled) {
    done(tf::err(MeshError(MeshError::Kind::contribute_unavailable)));
    return;
  }
  if (!gate.enter(std::move(done))) return;

  std::shared_ptr<Leave> leave;
  auto begun = caught([&]() -> tf::Status<MeshError> {
    leave = std::make_shared<Leave>(app, slots, state);
    return tf::Unit{};
  });
  if (!begun) {
    gate.end(begun);
    return;
  }

  // Begun: whatever becomes of the rest, a quit from here finishes the leave. The rest ends it
  // once, on the thread it was handed to, or here when the hand-off failed.
  auto claimed = std::make_shared<std::atomic<bool>>(false);
  auto finish = [leave, claimed, &gate, &deps] {
    if (claimed->exchange(true)) return;
    gate.end(caught([&] { return leave->finish(deps); }));
  };
  std::string refused;
  try {
    rest(std::move(finish));
    return;
  } catch (const std::exception& e) {
    refused = e.what();
  } catch (...) {
    refused = "the rest could not be handed over";
  }
  if (claimed->exchange(true)) return;
  tf::diag::log("leave finished without its heartbeat and drain: {}", refused);
  gate.end(caught([&] { return leave->finish_now(); }));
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
