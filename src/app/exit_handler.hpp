#pragma once
// The exit handler: on the shell's final exit event, and only then, it stops what the application
// started, in this order:
//   0. ends the tools that commands and tasks run (their groups get SIGTERM at once, and no tool
//      starts from then on); it never waits;
//   1. marks the stack supervisor stopping (the power supervisor restarts nothing from then on);
//   2. cancels a running model download, so its pull ends before the model runtime goes away;
//   3. stops the node worker, which also clears the agent port, and finishes a leave under way
//      (not joined saved, start at login off) without waiting for its heartbeat or drain;
//   4. shuts every running member down in parallel and empties the member slots;
//   5. releases the single-instance lock;
//   6. waits for the tools ended by the quit's stop or in 0, at most until their grace (a second)
//      has passed since the first end, and kills what is left of each tool's group, so that none
//      outlives the application.
// Each step passes over its own failures; none stops the sequence.

#include <functional>

#include "tf/shell/app.hpp"

namespace tallowfinch::app {

struct ExitSteps {
  std::function<void()> mark_stack_stopping;
  std::function<void()> cancel_model_download;
  std::function<void()> stop_node_worker;
  std::function<void()> shutdown_stack;
  std::function<void()> release_singleton_lock;
  std::function<void()> end_tool_runs;               // runs first
  std::function<void()> finish_tool_runs = nullptr;  // runs last
};

class ExitHandler {
 public:
  explicit ExitHandler(ExitSteps steps) : steps_(std::move(steps)) {}
  // Acts on RunEvent::exit once; every other event passes through.
  void on_run_event(tf::shell::RunEvent event);

 private:
  ExitSteps steps_;
  bool done_ = false;
};

}  // namespace tallowfinch::app
