#pragma once
// The user's answer to the contribution notice, with contributing switched on: granting records a
// consent at the current version, declining records the decision as revoked and stops a serving
// node worker as a revoke does. Both take their membership turn, save the record and reply it
// (without the node keys, as every settings reply).

#include <string>

#include "mesh/errors.hpp"
#include "mesh/membership_deps.hpp"
#include "state/app_settings.hpp"
#include "tf/result.hpp"

namespace tallowfinch::state {
struct AppState;
struct RuntimeSlots;
}  // namespace tallowfinch::state

namespace tallowfinch::mesh {

// Switch off: contribute_unavailable, nothing changed. On: granted_at now, the current consent
// version, no revocation; saved. The error is the save's (the change stays in memory).
tf::Result<state::AppSettings, MeshError> grant_consent_impl(state::RuntimeSlots& slots, state::AppState& state,
                                                             const MembershipDeps& deps);

// Switch off: contribute_unavailable. On: the node worker and pending agents signalled to stop (the
// worker stays in its slot), then revoked_at now (granted_at and version kept); saved.
tf::Result<state::AppSettings, MeshError> decline_mesh_impl(state::RuntimeSlots& slots, state::AppState& state,
                                                            const MembershipDeps& deps);

}  // namespace tallowfinch::mesh
