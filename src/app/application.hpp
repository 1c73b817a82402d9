#pragma once
// The windowed part of start-up: the shared state, the web-view shell with its plug-ins, hooks and
// command table, the generated context on its 8 MiB thread, the build and the event loop, with the
// exit handler on the loop's final exit event.
//
// Runs on the main thread after the stack start and the headless modes. Returns the process's exit
// status: 0 when the event loop ends, 101 when the context thread cannot be created, the context
// cannot be built or the application cannot be built from it.

#include <functional>
#include <memory>

#include "core/command_table.hpp"
#include "tf/shell/app.hpp"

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
  // A quit began without a signal (the window closed, the page closed it, an exit asked of the
  // shell): asks for the stop, so that every wait of the stack wakes as at a signal, and starts the
  // orderly stop's bound, past which the process is ended, its members stopped. Never waits.
  std::function<void()> request_quit;
};

int run_application(StackHooks hooks);

// The pages' invoke bridge onto a command table: each invoke is dispatched to its row, and the
// row's reply (JSON text or the failure's text) goes back to the page once.
tf::shell::InvokeHandler command_invoke_handler(std::shared_ptr<const core::CommandTable> table);

}  // namespace tallowfinch::app
