#pragma once
// The build-time contribute switch. Off in this version: the node keeps its keys, shows its status
// and honours pause, instant-off and revocation, but never joins the mesh or takes a job.

#include <string_view>

namespace tallowfinch::mesh {

inline constexpr bool NIGHTWEAVE_CONTRIBUTE_ENABLED = false;

// What every contributing command answers while the switch is off.
inline constexpr std::string_view contribute_unavailable_text =
    "Contributing idle compute is not available in this version.";

// The body of `contribute_feature_enabled`: the switch's value; never fails.
bool contribute_feature_enabled();

}  // namespace tallowfinch::mesh
