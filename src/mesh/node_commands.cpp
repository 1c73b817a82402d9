/*
 * Adapts the node status and consent functions to the command table's Reply. The status, pause and
 * instant-off commands build a view against the process-wide keystore gate and serialise it as
 * node-status JSON. Revocation replies with the changed settings as settings text, or with its
 * error.
 */
#include "mesh/node_commands.hpp"

#include "contribute_switch.hpp"
#include "keystore_gate/keystore_gate.hpp"
#include "main/app_handle.hpp"
#include "mesh/node_status.hpp"
#include "state/app_state.hpp"
#include "state/runtime_slots.hpp"
#include "state/settings_store.hpp"
#include "tf/time.hpp"

namespace mesh {

using tallowfinch::Managed;
using tallowfinch::Reply;

namespace {

Reply status_reply(const state::NodeStatusView& view) { return state::write_node_status_json(view); }

Reply unavailable() { return tf::err(mesh_unavailable_error()); }

}  // namespace

Reply get_status_cmd(const Managed& m) { return status_reply(build_status_view(*m.state, *keystore_gate::process_gate())); }

Reply set_paused_cmd(const Managed& m, bool paused) {
  return status_reply(set_paused_impl(*m.state, paused, *keystore_gate::process_gate()));
}

Reply set_instant_off_cmd(const Managed& m, bool off) {
  return status_reply(set_instant_off_impl(*m.state, off, *keystore_gate::process_gate()));
}

Reply revoke_consent_cmd(const Managed& m) {
  auto revoked = revoke_consent_impl(m.app->settings_store(), *m.slots, *m.state, tf::now_rfc3339_utc_millis());
  if (!revoked) return tf::err(std::move(revoked).error());
  // Like every settings reply, without the node keys.
  return state::settings_reply_text(std::move(revoked).value());
}

// These five commands answer mesh_unavailable_error unconditionally: none of them reads the switch
// or touches state. Only contribute_feature_enabled_cmd reports the switch, as a bool reply.
Reply grant_consent_cmd(const Managed&) { return unavailable(); }
Reply decline_mesh_cmd(const Managed&) { return unavailable(); }
Reply contribute_feature_enabled_cmd(const Managed&) { return tallowfinch::reply_bool(tallowfinch::contribute_feature_enabled()); }
Reply auto_join_mesh_cmd(const Managed&) { return unavailable(); }
Reply leave_mesh_cmd(const Managed&) { return unavailable(); }
Reply get_mesh_view_cmd(const Managed&) { return unavailable(); }

}  // namespace mesh
