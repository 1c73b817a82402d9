#pragma once
// The application's command table.

#include "main/command_table.hpp"

namespace tallowfinch {

// Every row of the table. A command whose body is not built yet has no row, so its name is
// answered "Command {} not found".
std::vector<CommandTable::Row> command_rows();

}  // namespace tallowfinch
