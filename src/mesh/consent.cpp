/*
 * Grant and decline both go through change_consent, which checks the contribute switch, reads the
 * time, takes the membership turn and holds it for the whole change. A decline also raises the
 * revoke counter and stops work before the record changes, the order a revoke uses. The edited
 * settings are saved through update_and_persist, and a copy of them is returned.
 */
#include "mesh/consent.hpp"

#include "mesh/node_worker.hpp"
#include "state/app_state.hpp"
#include "state/runtime_slots.hpp"
#include "state/settings_store.hpp"

namespace tallowfinch::mesh {

namespace {

tf::Result<state::AppSettings, MeshError> change_consent(
    state::RuntimeSlots& slots, state::AppState& state, const MembershipDeps& deps, bool revoking,
    const std::function<void(nightweave_core::consent::DonorConsent&, const std::string&)>& change) {
  // The switch is checked before any lock is taken or any field is touched.
  if (!deps.contribute_enabled) return tf::err(MeshError(MeshError::Kind::contribute_unavailable));
  // The time is read before waiting for the membership mutex, so the stamp records when the call
  // began.
  const std::string now = deps.now_text();
  std::lock_guard turn(slots.membership_mutex);
  if (revoking) {
    // As a revoke: work stops first, and a start or join under way gives up.
    ++slots.revokes;
    stop_work_locked(slots);
  }
  state::AppSettings changed;
  TF_RETURN_IF_ERROR(state::update_and_persist(state, [&](state::AppSettings& s) {
    change(s.consent, now);
    // The copy is taken inside the update, so the returned settings are exactly those handed to
    // the save; a failed save returns its error on the previous line instead.
    changed = s;
  }));
  return changed;
}

}  // namespace

tf::Result<state::AppSettings, MeshError> grant_consent_impl(state::RuntimeSlots& slots, state::AppState& state,
                                                             const MembershipDeps& deps) {
  return change_consent(slots, state, deps, false,
                        [](nightweave_core::consent::DonorConsent& c, const std::string& now) {
                          c.granted_at = now;
                          // Clearing revoked_at lets a grant that follows a decline read as a
                          // current consent.
                          c.revoked_at.reset();
                          c.version = nightweave_core::consent::default_consent_version();
                        });
}

tf::Result<state::AppSettings, MeshError> decline_mesh_impl(state::RuntimeSlots& slots, state::AppState& state,
                                                            const MembershipDeps& deps) {
  return change_consent(slots, state, deps, true,
                        [](nightweave_core::consent::DonorConsent& c, const std::string& now) { c.revoke(now); });
}

}  // namespace tallowfinch::mesh
