#include "mesh/commands.hpp"

#include "mesh/contribute_switch.hpp"
#include "mesh/keystore_gate.hpp"
#include "core/app_handle.hpp"
#include "mesh/node_status.hpp"
#include "state/app_state.hpp"
#include "state/runtime_slots.hpp"
#include "state/settings_store.hpp"
#include "tf/time.hpp"

namespace tallowfinch::mesh {

using tallowfinch::core::Managed;
using tallowfinch::core::Reply;

namespace {

core::Reply status_reply(const state::NodeStatusView& view) { return state::write_node_status_json(view); }

core::Reply unavailable() { return tf::err(mesh_unavailable_error()); }

}  // namespace

core::Reply get_status_cmd(const core::Managed& m) { return status_reply(build_status_view(*m.state, *mesh::process_gate())); }

core::Reply set_paused_cmd(const core::Managed& m, bool paused) {
  return status_reply(set_paused_impl(*m.state, paused, *mesh::process_gate()));
}

core::Reply set_instant_off_cmd(const core::Managed& m, bool off) {
  return status_reply(set_instant_off_impl(*m.state, off, *mesh::process_gate()));
}

core::Reply revoke_consent_cmd(const core::Managed& m) {
  auto revoked = revoke_consent_impl(m.app->settings_store(), *m.slots, *m.state, tf::now_rfc3339_utc_millis());
  if (!revoked) return tf::err(std::move(revoked).error());
  // Like every settings reply, without the node keys.
  return state::settings_reply_text(std::move(revoked).value());
}

core::Reply grant_consent_cmd(const core::Managed&) { return unavailable(); }
core::Reply decline_mesh_cmd(const core::Managed&) { return unavailable(); }
core::Reply contribute_feature_enabled_cmd(const core::Managed&) { return tallowfinch::core::reply_bool(tallowfinch::mesh::contribute_feature_enabled()); }
core::Reply auto_join_mesh_cmd(const core::Managed&) { return unavailable(); }
core::Reply leave_mesh_cmd(const core::Managed&) { return unavailable(); }
core::Reply get_mesh_view_cmd(const core::Managed&) { return unavailable(); }

}  // namespace tallowfinch::mesh
