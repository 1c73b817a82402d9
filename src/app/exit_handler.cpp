#include "app/exit_handler.hpp"

namespace tallowfinch::app {

// Runs the exit steps in a fixed order on the first exit event, skipping any step left empty.
void ExitHandler::on_run_event(tf::shell::RunEvent event) {
  // done_ turns a repeated exit event into a no-op.
  if (event != tf::shell::RunEvent::exit || done_) return;
  done_ = true;
  for (const auto* step :
       {&steps_.end_tool_runs, &steps_.mark_stack_stopping, &steps_.cancel_model_download, &steps_.stop_node_worker,
        &steps_.shutdown_stack, &steps_.release_singleton_lock, &steps_.finish_tool_runs}) {
    if (*step) (*step)();
  }
}

}  // namespace tallowfinch::app
