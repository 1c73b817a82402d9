#include "mesh/leave.hpp"

#include <optional>

#include "core/app_handle.hpp"
#include "mesh/keystore_gate.hpp"
#include "mesh/node_worker.hpp"
#include "state/app_state.hpp"
#include "state/runtime_slots.hpp"
#include "state/settings_store.hpp"

namespace tallowfinch::mesh {

namespace mesh_core = nightweave_core::mesh;

namespace {

// While it lives a leave is under way: from its first turn until it ends, whatever way it ends.
// Built in the leave's first turn (under the membership mutex), where it also marks the file as
// the leave will leave it; the mark ends in the last turn, or with it when the leave never got
// there. The count ends in a turn of its own.
class LeaveUnderWay {
 public:
  LeaveUnderWay(state::RuntimeSlots& slots, state::AppState& state) : slots_(slots), state_(state) {
    ++slots_.leaving;
    marked_ = state::mark_leave_begun(state_);
  }
  LeaveUnderWay(const LeaveUnderWay&) = delete;
  LeaveUnderWay& operator=(const LeaveUnderWay&) = delete;
  ~LeaveUnderWay() {
    std::lock_guard turn(slots_.membership_mutex);
    end_mark();
    --slots_.leaving;
  }

  // Whether the file says not joined from the first turn on.
  bool marked() const { return static_cast<bool>(marked_); }
  void end_mark() {
    if (mark_held_) state::end_leave_mark(state_);
    mark_held_ = false;
  }

 private:
  state::RuntimeSlots& slots_;
  state::AppState& state_;
  tf::Status<state::StoreError> marked_ = tf::Unit{};
  bool mark_held_ = true;
};

}  // namespace

tf::Status<state::StoreError> write_left_locked(core::AppHandle& app, state::AppState& state) {
  auto saved = state::update_and_persist(state, state::clear_membership);
  if (saved) (void)app.autostart().disable();
  return saved;
}

tf::Status<MeshError> leave_mesh(core::AppHandle& app, state::RuntimeSlots& slots, state::AppState& state,
                                 const MembershipDeps& deps) {
  if (!deps.contribute_enabled) return tf::err(MeshError(MeshError::Kind::contribute_unavailable));

  // First turn: the membership becomes the leave's, and work stops: the worker leaves the slot
  // with running off (new jobs are refused), pending agents are signalled, and a start or join
  // under way gives up. The file says not joined from here, and start at login is off, so that a
  // process that ends before the last turn does not serve again at its next launch.
  std::shared_ptr<NodeWorker> worker;
  state::AppSettings copy;
  std::optional<LeaveUnderWay> under_way;
  {
    std::lock_guard turn(slots.membership_mutex);
    ++slots.leaves;
    stop_work_locked(slots);
    worker = take_worker(slots);
    state.agent_port.replace(std::nullopt);
    under_way.emplace(slots, state);
    if (under_way->marked()) (void)app.autostart().disable();
    copy = state.settings.snapshot();
  }

  if (copy.node_id && copy.keys) {
    const std::string timestamp = deps.now_text();
    auto heartbeat = mesh_core::make_node_heartbeat(*copy.node_id, "draining", timestamp, copy.keys->sign_private);
    // Whatever the service answers, or if it does not, the node leaves.
    if (heartbeat) (void)deps.send_heartbeat(copy.scheduler_url, *copy.node_id, *heartbeat);
  }

  // The drain, outside the turn so that a revoke meanwhile still wins at once: jobs in flight
  // answer within the server's bound, the rest are cancelled and not booked; then the port is free.
  if (worker) close_worker(*worker);

  // Last turn: "not joined" written and start at login off. A worker found in the slot all the
  // same is taken and stopped, and its server closed before the leave ends.
  std::shared_ptr<NodeWorker> stray;
  tf::Status<state::StoreError> saved = tf::Unit{};
  {
    std::lock_guard turn(slots.membership_mutex);
    stop_work_locked(slots);
    stray = take_worker(slots);
    state.agent_port.replace(std::nullopt);
    saved = write_left_locked(app, state);
    under_way->end_mark();
  }
  if (stray) close_worker(*stray);
  under_way.reset();
  if (!saved) return tf::err(MeshError(saved.error()));
  return tf::Unit{};
}

void LeaveGate::run(const std::function<tf::Status<MeshError>()>& leave, Done done) {
  runs_.run(
      [&]() -> JoinResult {
        auto left = leave();
        if (!left) return tf::err(std::move(left).error());
        return std::string();
      },
      [done = std::move(done)](const JoinResult& left) {
        if (!left) {
          done(tf::err(left.error()));
        } else {
          done(tf::Unit{});
        }
      });
}

void leave_mesh_once(LeaveGate& gate, core::AppHandle& app, state::RuntimeSlots& slots, state::AppState& state,
                     const MembershipDeps& deps, LeaveGate::Done done) {
  if (!deps.contribute_enabled) {
    done(tf::err(MeshError(MeshError::Kind::contribute_unavailable)));
    return;
  }
  gate.run([&] { return leave_mesh(app, slots, state, deps); }, std::move(done));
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
