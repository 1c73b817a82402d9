/*
 * Wraps the node operations as page commands. The status commands serialise a status view as JSON.
 * The consent commands turn a settings result into the settings reply text or pass the MeshError
 * on. Join and leave answer through a Respond callback instead of a return value. The leave keeps
 * its shared state alive across its hand-off to another thread.
 */
#include "mesh/commands.hpp"

#include "core/app_handle.hpp"
#include "mesh/consent.hpp"
#include "mesh/contribute_switch.hpp"
#include "mesh/join.hpp"
#include "mesh/keystore_gate.hpp"
#include "mesh/leave.hpp"
#include "mesh/membership_deps.hpp"
#include "mesh/node_status.hpp"
#include "state/app_state.hpp"
#include "state/runtime_slots.hpp"
#include "state/settings_store.hpp"
#include "tf/time.hpp"

namespace tallowfinch::mesh {

using tallowfinch::core::Reply;

namespace {

core::Reply status_reply(const state::NodeStatusView& view) { return state::write_node_status_json(view); }

// Like every settings reply, without the node keys.
core::ReplyOr<MeshError> settings_reply(tf::Result<state::AppSettings, MeshError> r) {
  // The error is passed on untouched; on success the settings become reply text through
  // settings_reply_text, the same path every settings reply takes.
  if (!r) return tf::err(std::move(r).error());
  return state::settings_reply_text(std::move(r).value());
}

}  // namespace

core::Reply get_status_cmd(const state::AppState& state, const KeystoreGate& gate) {
  return status_reply(build_status_view(state, gate));
}

core::Reply set_paused_cmd(state::AppState& state, const KeystoreGate& gate, bool paused) {
  return status_reply(set_paused_impl(state, paused, gate));
}

core::Reply set_instant_off_cmd(state::AppState& state, const KeystoreGate& gate, bool off) {
  return status_reply(set_instant_off_impl(state, off, gate));
}

core::ReplyOr<MeshError> revoke_consent_cmd(state::RuntimeSlots& slots, state::AppState& state) {
  // The revoke is stamped with the current UTC time in RFC 3339 form with milliseconds, whereas
  // grant and decline take their time from deps.now_text.
  return settings_reply(revoke_consent_impl(slots, state, tf::now_rfc3339_utc_millis()));
}

core::ReplyOr<MeshError> grant_consent_cmd(state::RuntimeSlots& slots, state::AppState& state,
                                           const MembershipDeps& deps) {
  return settings_reply(grant_consent_impl(slots, state, deps));
}

core::ReplyOr<MeshError> decline_mesh_cmd(state::RuntimeSlots& slots, state::AppState& state,
                                          const MembershipDeps& deps) {
  return settings_reply(decline_mesh_impl(slots, state, deps));
}

core::Reply contribute_feature_enabled_cmd() {
  return tallowfinch::core::reply_bool(tallowfinch::mesh::contribute_feature_enabled());
}

void auto_join_mesh_cmd(JoinGate& joins, core::AppHandle& app, state::RuntimeSlots& slots, state::AppState& state,
                        const MembershipDeps& deps, core::Respond respond) {
  // The join's callback may run later on another thread; it sends either the error's page text or
  // the joined value as a string reply.
  join_mesh_once(joins, app, slots, state, deps, [respond = std::move(respond)](const JoinResult& joined) {
    if (!joined) {
      respond(tf::err(core::page_text(joined.error())));
    } else {
      respond(core::reply_string(*joined));
    }
  });
}

void leave_mesh_cmd(std::shared_ptr<LeaveGate> leaves, std::shared_ptr<core::AppHandle> app,
                    std::shared_ptr<state::RuntimeSlots> slots, std::shared_ptr<state::AppState> state,
                    std::shared_ptr<const MembershipDeps> deps, const core::Executor& executor, core::Respond respond) {
  // The rest holds what the leave works on until it has run.
  auto rest = [executor, leaves, app, slots, state, deps](std::function<void()> finish) {
    // The task posted to post_long captures the shared pointers again, so app, slots, state, deps
    // and the gate stay alive until finish has run there, even after rest itself is destroyed.
    executor.post_long([leaves, app, slots, state, deps, finish = std::move(finish)] { finish(); });
  };
  // The dereferenced references stay valid because the caller's shared pointers cover this call
  // and rest's copies cover the later part.
  leave_mesh_once(*leaves, *app, *slots, *state, *deps, rest,
                  [respond = std::move(respond)](const tf::Status<MeshError>& left) {
                    if (!left) {
                      respond(tf::err(core::page_text(left.error())));
                    } else {
                      respond(core::reply_null());
                    }
                  });
}

core::ReplyOr<MeshError> get_mesh_view_cmd(state::AppState& state, const MembershipDeps& deps) {
  // A failed view returns its MeshError here, and the table makes the page's text from it.
  TF_ASSIGN_OR_RETURN(const auto view, get_mesh_view(state, deps));
  return core::reply_json(view).value();
}

}  // namespace tallowfinch::mesh
