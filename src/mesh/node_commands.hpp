#pragma once
// The node commands as rows of the command table. Every body runs at once except the three
// mesh commands, which run as tasks; with the contribute switch off those, grant_consent and
// decline_mesh answer contribute_unavailable_text and touch nothing.

#include <vector>

#include "main/command_table.hpp"

namespace mesh {

tallowfinch::Reply get_status_cmd(const tallowfinch::Managed& m);
tallowfinch::Reply set_paused_cmd(const tallowfinch::Managed& m, bool paused);
tallowfinch::Reply set_instant_off_cmd(const tallowfinch::Managed& m, bool off);
tallowfinch::Reply revoke_consent_cmd(const tallowfinch::Managed& m);
tallowfinch::Reply grant_consent_cmd(const tallowfinch::Managed& m);
tallowfinch::Reply decline_mesh_cmd(const tallowfinch::Managed& m);
tallowfinch::Reply contribute_feature_enabled_cmd(const tallowfinch::Managed& m);
tallowfinch::Reply auto_join_mesh_cmd(const tallowfinch::Managed& m);
tallowfinch::Reply leave_mesh_cmd(const tallowfinch::Managed& m);
tallowfinch::Reply get_mesh_view_cmd(const tallowfinch::Managed& m);

// get_status, set_paused, set_instant_off, revoke_consent, grant_consent, decline_mesh,
// contribute_feature_enabled, auto_join_mesh, leave_mesh_cmd, get_mesh_view.
std::vector<tallowfinch::CommandTable::Row> node_command_rows();

}  // namespace mesh
