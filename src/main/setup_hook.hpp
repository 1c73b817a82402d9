#pragma once
// The setup hook: runs once on the event-loop thread when the loop is ready, after the shell has
// created window "main". It starts what needs a running application and never reports a failure.

#include "main/app_handle.hpp"
#include "state/app_state.hpp"
#include "state/runtime_slots.hpp"

namespace tallowfinch {

void setup_app(AppHandle& app, state::AppState& state, state::RuntimeSlots& slots);

}  // namespace tallowfinch
