#pragma once
// The bodies of the node commands (rows in app/command_rows.cpp). Every body runs at once except the
// join and the mesh view, which run where they may block (the join on a thread of its own, the
// mesh view on the blocking pool) and call their steps directly, and the leave, which begins at
// once and hands its rest to a thread of its own; with the
// contribute switch off those, grant_consent and decline_mesh fail with contribute_unavailable and
// touch nothing. A body that may fail hands its MeshError to the table, which makes the page's text.

#include <memory>

#include "core/app_handle.hpp"
#include "core/command_table.hpp"
#include "core/executor.hpp"
#include "mesh/errors.hpp"
#include "mesh/join.hpp"
#include "mesh/keystore_gate.hpp"
#include "mesh/leave.hpp"
#include "mesh/membership_deps.hpp"
#include "state/app_state.hpp"
#include "state/runtime_slots.hpp"

namespace tallowfinch::mesh {

tallowfinch::core::Reply get_status_cmd(const state::AppState& state, const KeystoreGate& gate);
tallowfinch::core::Reply set_paused_cmd(state::AppState& state, const KeystoreGate& gate, bool paused);
tallowfinch::core::Reply set_instant_off_cmd(state::AppState& state, const KeystoreGate& gate, bool off);
tallowfinch::core::ReplyOr<MeshError> revoke_consent_cmd(state::RuntimeSlots& slots, state::AppState& state);
tallowfinch::core::ReplyOr<MeshError> grant_consent_cmd(state::RuntimeSlots& slots, state::AppState& state,
                                                        const MembershipDeps& deps);
tallowfinch::core::ReplyOr<MeshError> decline_mesh_cmd(state::RuntimeSlots& slots, state::AppState& state,
                                                       const MembershipDeps& deps);
tallowfinch::core::Reply contribute_feature_enabled_cmd();
// Answers through respond: a call made while a join runs is answered with that join's result when
// it ends, and holds no thread meanwhile.
void auto_join_mesh_cmd(JoinGate& joins, core::AppHandle& app, state::RuntimeSlots& slots, state::AppState& state,
                        const MembershipDeps& deps, tallowfinch::core::Respond respond);
// Begins at once, on the calling thread (the event loop): the leave's first turn has run when this
// returns, and its rest (heartbeat, drain, last turn) runs on a thread of its own
// (Executor::post_long), which queues behind no pool's work; respond is answered when the leave
// ends. A call made while a leave runs is answered with that leave's result when it ends, and holds
// no thread meanwhile. Each shared pointer is kept until the leave's rest has run.
void leave_mesh_cmd(std::shared_ptr<LeaveGate> leaves, std::shared_ptr<core::AppHandle> app,
                    std::shared_ptr<state::RuntimeSlots> slots, std::shared_ptr<state::AppState> state,
                    std::shared_ptr<const MembershipDeps> deps, const core::Executor& executor,
                    tallowfinch::core::Respond respond);
tallowfinch::core::ReplyOr<MeshError> get_mesh_view_cmd(state::AppState& state, const MembershipDeps& deps);

}  // namespace tallowfinch::mesh
