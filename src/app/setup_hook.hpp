#pragma once
// The setup hook: runs once on the event-loop thread when the loop is ready, after the shell has
// created window "main". It starts what needs a running application and never reports a failure.

#include <functional>
#include <memory>
#include <string>

#include "core/app_handle.hpp"
#include "state/app_state.hpp"
#include "state/runtime_slots.hpp"

namespace tallowfinch::app {

// The background work the hook starts after the settings load, each returning at once. Start-up
// gives the real ones; an empty one is skipped (tests).
struct SetupStarts {
  std::function<void()> keystore_read;      // the keystore gate's read of the node keys
  std::function<void()> node_worker_start;  // the node-worker start task, detached on the worker pool
  // The launch-time model convergence, detached, with the model runtime's base URL; started before
  // the settings load.
  std::function<void(std::string base_url)> model_convergence;
};

// The real convergence start: converge_models_at_launch with a shared reference to the state and
// the slots' convergence session (which the exit cancels), on the pool for long transfers (its
// pulls hold their connections for long).
std::function<void(std::string base_url)> model_convergence_start(std::shared_ptr<state::AppState> state,
                                                                  std::shared_ptr<state::RuntimeSlots> slots);

void setup_app(std::shared_ptr<core::AppHandle> app, state::AppState& state, state::RuntimeSlots& slots,
               const SetupStarts& starts = {});

}  // namespace tallowfinch::app
