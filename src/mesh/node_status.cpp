/*
 * Reads and changes the node state shown to the user. build_status_view copies settings, activity
 * and agent port into one view while holding all three read locks at once, so the three parts
 * agree with each other. The pause and instant-off setters change the in-memory policy and then
 * rebuild that view. Revocation instead takes the membership turn, stops work and persists the
 * record.
 */
#include "mesh/node_status.hpp"

#include <algorithm>

#include "mesh/contribute_switch.hpp"
#include "mesh/node_worker.hpp"
#include "nightweave_core/consent.hpp"
#include "state/app_state.hpp"
#include "state/runtime_slots.hpp"
#include "state/settings_store.hpp"

namespace tallowfinch::mesh {

state::NodeStatusView build_status_view(const state::AppState& app, const mesh::KeystoreGate& gate) {
  state::NodeStatusView view;
  app.settings.read([&](const state::AppSettings& settings) {
    app.activity.read([&](const state::NodeActivity& activity) {
      app.agent_port.read([&](const std::optional<std::uint16_t>& port) {
        view.state = std::string(state::node_run_state_text(activity.state));
        view.activity_pct = activity.activity_pct;
        view.idle_seconds = activity.idle_seconds;
        if (const auto& c = activity.counters) {
          view.jobs_today = c->jobs_today;
          view.tokens_today = c->tokens_today;
          view.credit_cents_today = c->credit_cents_today;
          view.credit_cents_total = c->credit_cents_total;
          view.models = c->models;
          // Negative counts are clamped to zero before the unsigned cast; an inflight_count of -1
          // would otherwise become 4294967295.
          view.inflight_count = static_cast<std::uint32_t>(std::max(c->inflight_count, 0));
          view.receipts_written = static_cast<std::uint32_t>(std::max(c->receipts_written, 0));
        }
        view.enrolled = settings.joined;
        view.consent_active = nightweave_core::consent::may_accept_stranger_jobs(settings.consent);
        view.engine_enabled = settings.engine_enabled;
        view.agent_port = port;
        view.engine_running = false;
        view.keystore = gate.status_snapshot();
        view.keystore_explain = mesh::keystore_status_message(view.keystore);
      });
    });
  });
  return view;
}

state::NodeStatusView set_paused_impl(state::AppState& app, bool paused, const mesh::KeystoreGate& gate) {
  // This writes only to the live record and nothing is saved here; the value reaches the file only
  // if some later save writes the record.
  app.settings.write([&](state::AppSettings& s) { s.policy.user_paused = paused; });
  return build_status_view(app, gate);
}

state::NodeStatusView set_instant_off_impl(state::AppState& app, bool off, const mesh::KeystoreGate& gate) {
  app.settings.write([&](state::AppSettings& s) { s.policy.instant_off = off; });
  return build_status_view(app, gate);
}

tf::Result<state::AppSettings, MeshError> revoke_consent_impl(state::RuntimeSlots& slots, state::AppState& app,
                                                              std::string now) {
  // In its turn, and work stops first (a start or join under way gives up), so that a save that
  // fails still leaves the node stopped.
  std::lock_guard turn(slots.membership_mutex);
  // The count is raised before work stops, so any flow that compared counts at its start through
  // membership_lost sees the change and reports consent_revoked_during.
  ++slots.revokes;
  stop_work_locked(slots);
  state::AppSettings changed;
  TF_RETURN_IF_ERROR(state::update_and_persist(app, [&](state::AppSettings& s) {
    s.consent.revoke(now);
    s.policy.user_paused = true;
    // The copy is taken inside the update, after both changes. If the save fails,
    // TF_RETURN_IF_ERROR returns its error and this copy is dropped.
    changed = s;
  }));
  return changed;
}

}  // namespace tallowfinch::mesh
