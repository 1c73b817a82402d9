#pragma once
// The application's command table.

#include "app/context.hpp"
#include "core/command_table.hpp"

namespace tallowfinch::app {

// Every row of the table, each body bound to what it needs of the context. A command whose body is
// not built yet has no row, so its name is answered "Command {} not found".
std::vector<core::CommandTable::Row> command_rows(const Context& ctx);

}  // namespace tallowfinch::app
