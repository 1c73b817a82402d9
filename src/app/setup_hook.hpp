#pragma once
// The setup hook: runs once on the event-loop thread when the loop is ready, after the shell has
// created window "main". It starts what needs a running application and never reports a failure.

#include <functional>
#include <memory>
#include <string>

#include "app/context.hpp"
#include "core/app_handle.hpp"
#include "state/app_state.hpp"
#include "state/runtime_slots.hpp"

namespace tallowfinch::app {

// The background work the hook starts after the settings load, each returning at once. Start-up
// gives the real ones; an empty one is skipped (tests).
struct SetupStarts {
  std::function<void()> keystore_read;      // the keystore gate's read of the node keys
  std::function<void()> node_worker_start;  // the node-worker start task, on a thread of its own
  // The launch-time model convergence, detached, with the model runtime's base URL; started before
  // the settings load.
  std::function<void(std::string base_url)> model_convergence;
  // The session-refresh worker, on a thread of its own.
  std::function<void()> session_refresh;
};

// The real convergence start: converge_models_at_launch with a shared reference to the state and
// the slots' convergence session (which the exit cancels), on the executor's pool for long
// transfers (its pulls hold their connections for long).
std::function<void(std::string base_url)> model_convergence_start(core::Executor executor,
                                                                  std::shared_ptr<state::AppState> state,
                                                                  std::shared_ptr<state::RuntimeSlots> slots);

// The real starts, on the context's services: the keystore read on its gate (the system secret
// store, the late-arrival worker on its blocking pool), the node-worker start task and the model
// convergence as long waits on threads of their own, and its session service's refresh worker.
SetupStarts setup_starts(const Context& ctx);

void setup_app(std::shared_ptr<core::AppHandle> app, state::AppState& state, const SetupStarts& starts = {});

}  // namespace tallowfinch::app
