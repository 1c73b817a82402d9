#pragma once
// The application's command table.

#include "core/command_table.hpp"

namespace tallowfinch::app {

// Every row of the table. A command whose body is not built yet has no row, so its name is
// answered "Command {} not found".
std::vector<core::CommandTable::Row> command_rows();

}  // namespace tallowfinch::app
