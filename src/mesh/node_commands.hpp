#pragma once
// The bodies of the node commands (rows in main/commands.cpp). Every body runs at once except the
// three mesh commands, which run as tasks; with the contribute switch off those, grant_consent and
// decline_mesh answer contribute_unavailable_text and touch nothing.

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

}  // namespace mesh
