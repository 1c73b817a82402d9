#pragma once
// The bodies of the node commands (rows in app/command_rows.cpp). Every body runs at once except the
// three membership commands, which run on the blocking pool and call their steps directly; with the
// contribute switch off those, grant_consent and decline_mesh answer contribute_unavailable_text and
// touch nothing.

#include "core/command_table.hpp"

namespace tallowfinch::mesh {

tallowfinch::core::Reply get_status_cmd(const tallowfinch::core::Managed& m);
tallowfinch::core::Reply set_paused_cmd(const tallowfinch::core::Managed& m, bool paused);
tallowfinch::core::Reply set_instant_off_cmd(const tallowfinch::core::Managed& m, bool off);
tallowfinch::core::Reply revoke_consent_cmd(const tallowfinch::core::Managed& m);
tallowfinch::core::Reply grant_consent_cmd(const tallowfinch::core::Managed& m);
tallowfinch::core::Reply decline_mesh_cmd(const tallowfinch::core::Managed& m);
tallowfinch::core::Reply contribute_feature_enabled_cmd(const tallowfinch::core::Managed& m);
// Answers through respond: a call made while a join runs is answered with that join's result when
// it ends, and holds no thread meanwhile.
void auto_join_mesh_cmd(const tallowfinch::core::Managed& m, tallowfinch::core::Respond respond);
tallowfinch::core::Reply leave_mesh_cmd(const tallowfinch::core::Managed& m);
tallowfinch::core::Reply get_mesh_view_cmd(const tallowfinch::core::Managed& m);

}  // namespace tallowfinch::mesh
