#pragma once
// The node's status view and the node commands' bodies: pause, instant-off, consent revocation,
// and the contributing commands that the contribute switch turns away.

#include <string>

#include "mesh/errors.hpp"
#include "mesh/keystore_gate.hpp"
#include "state/app_settings.hpp"
#include "state/node_views.hpp"
#include "tf/result.hpp"

namespace tallowfinch::state {
struct AppState;
struct RuntimeSlots;
class KeyValueStore;
}  // namespace tallowfinch::state

namespace tallowfinch::mesh {

// Holds the settings, activity and agent-port read locks (in that order) while it builds the view;
// the keystore member and its explanation come from one snapshot of the gate.
state::NodeStatusView build_status_view(const state::AppState& state, const mesh::KeystoreGate& gate);

// Sets the policy's user_paused in memory only, then builds the view.
state::NodeStatusView set_paused_impl(state::AppState& state, bool paused, const mesh::KeystoreGate& gate);

// Sets the policy's instant_off in memory only, then builds the view.
state::NodeStatusView set_instant_off_impl(state::AppState& state, bool off, const mesh::KeystoreGate& gate);

// In its membership turn: signals the node worker (it stays in its slot) and any agent a join or
// start has pending to stop, so that those flows give up, then revokes the consent at `now` and
// pauses the node in one change of the in-memory record and saves the record. Returns the record,
// or the save's failure (the node stays stopped and the change stays in memory). Waits for
// nothing but another flow's turn, which never spans a network call or a drain.
tf::Result<state::AppSettings, MeshError> revoke_consent_impl(state::RuntimeSlots& slots, state::AppState& state,
                                                              std::string now);

}  // namespace tallowfinch::mesh
