#pragma once
// Leaving the mesh and this node's entry in the mesh's node list. Both requests go to the service
// that enrolled the node (the settings' scheduler_url), which issued the node id they carry.

#include <string>

#include "mesh/membership_deps.hpp"
#include "nightweave_core/mesh.hpp"
#include "tf/result.hpp"

namespace tallowfinch::core {
class AppHandle;
}
namespace tallowfinch::state {
struct AppState;
struct RuntimeSlots;
}  // namespace tallowfinch::state

namespace tallowfinch::mesh {

inline constexpr std::string_view kMeshGuardMismatch = "mesh guard: node mismatch";

// Sends the signed "draining" heartbeat (its outcome does not matter; skipped without a node id or
// node keys), stops the node worker and closes its server, clears joined, node_id, enroll_token and autostart on the
// live record and saves it, then turns start at login off (a failure there is ignored). The
// error is the save's text; the node is stopped and the record changed even then.
tf::Status<std::string> leave_mesh(core::AppHandle& app, state::RuntimeSlots& slots, state::AppState& state,
                                   const MembershipDeps& deps);

// This node's entry in the node list. Without a node id the node is in no list: "node not found"
// at once, without a request.
tf::Result<nightweave_core::mesh::MeshNodeView, std::string> get_mesh_view(state::AppState& state,
                                                                           const MembershipDeps& deps);

}  // namespace tallowfinch::mesh
