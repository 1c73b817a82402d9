// Compiles: a subsystem may include what lies below it.
#include "core/command_table.hpp"
#include "stack/supervisor.hpp"
#include "state/app_state.hpp"
