#pragma once
// The process-wide request to stop, made by SIGINT or SIGTERM. Waits that may last (readiness
// waits, the headless mode's sleep) wait on it so that a stop is acted on at once.

#include <chrono>
#include <functional>
#include <string>

#include "core/executor.hpp"
#include "tf/result.hpp"

namespace tallowfinch::stack {

void request_stop();
bool stop_requested();
// Waits up to `timeout`; true as soon as a stop has been requested.
bool wait_for_stop(std::chrono::nanoseconds timeout);
// Runs `callback` (on the requesting thread) when a stop is requested; once set, it is called at
// most once. Lets an event loop quit on a signal.
void on_stop_requested(std::function<void()> callback);

// Makes SIGINT and SIGTERM harmless until the watcher turns them into a stop request: installs a
// handler that only records the signal (a library may have started a thread of its own before
// main, so blocking alone is not enough) and blocks both in the calling thread, which every thread
// created later inherits (children get a clean mask from the spawner). Called first thing on the
// main thread.
void prepare_termination_signals();
// Starts the thread "tf-signal-watcher" through the executor, which turns a recorded SIGINT or
// SIGTERM into `request_stop`. Signals that came before it started are acted on at once.
//
// The one start that may not fail quietly: without the watcher a blocked SIGINT or SIGTERM would
// stay pending for ever. When the thread cannot start, or no descriptor was left for the pipe the
// signals are written into, SIGINT and SIGTERM get their default actions back and are unblocked on
// the calling thread, and the system's text is returned: the start-up then ends with it before
// anything else has started.
tf::Status<std::string> start_signal_watcher(const core::Executor& executor);

}  // namespace tallowfinch::stack
