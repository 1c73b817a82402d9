#pragma once
// The windowed part of start-up: the shared state, the web-view shell with its plug-ins, hooks and
// command table, the generated context on its 8 MiB thread, the build and the event loop, with the
// exit handler on the loop's final exit event.
//
// Runs on the main thread after the stack start and the headless modes. Returns the process's exit
// status: 0 when the event loop ends, 101 when the context thread cannot be created, the context
// cannot be built or the application cannot be built from it.

#include <functional>

namespace tallowfinch::app {

// What the windowed start-up needs of the stack and the process around it.
struct StackHooks {
  std::function<void()> start_power_supervisor;
  std::function<void()> mark_stack_stopping;
  // Shuts every running member down in parallel and empties the member slots.
  std::function<void()> shutdown_stack;
  std::function<void()> release_singleton_lock;
  // Registers a function to run once when SIGINT or SIGTERM asks the process to stop; it may be
  // called from any thread.
  std::function<void(std::function<void()>)> on_stop_requested;
};

int run_application(StackHooks hooks);

}  // namespace tallowfinch::app
