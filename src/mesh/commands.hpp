#pragma once
// The bodies of the node commands (rows in app/command_rows.cpp). Every body runs at once except the
// three membership commands, which run where they may block (the join on a thread of its own, the
// others on the blocking pool) and call their steps directly; with the
// contribute switch off those, grant_consent and decline_mesh fail with contribute_unavailable and
// touch nothing. A body that may fail hands its MeshError to the table, which makes the page's text.

#include "core/app_handle.hpp"
#include "core/command_table.hpp"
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
// Answers through respond: a call made while a leave runs is answered with that leave's result
// when it ends, and holds no thread meanwhile.
void leave_mesh_cmd(LeaveGate& leaves, core::AppHandle& app, state::RuntimeSlots& slots, state::AppState& state,
                    const MembershipDeps& deps, tallowfinch::core::Respond respond);
tallowfinch::core::ReplyOr<MeshError> get_mesh_view_cmd(state::AppState& state, const MembershipDeps& deps);

}  // namespace tallowfinch::mesh
