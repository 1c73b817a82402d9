#pragma once
// The process-wide request to stop, made by SIGINT or SIGTERM. Waits that may last (readiness
// waits, the headless mode's sleep) wait on it so that a stop is acted on at once.

#include <chrono>
#include <functional>

namespace tallowfinch {

void request_stop();
bool stop_requested();
// Waits up to `timeout`; true as soon as a stop has been requested.
bool wait_for_stop(std::chrono::nanoseconds timeout);
// Runs `callback` (on the requesting thread) when a stop is requested; once set, it is called at
// most once. Lets an event loop quit on a signal.
void on_stop_requested(std::function<void()> callback);

// Blocks SIGINT and SIGTERM in the calling thread. Called first thing on the main thread, so every
// thread created later inherits the mask and only the watcher receives them (children get a clean
// mask from the spawner).
void block_termination_signals();
// Starts the thread "tf-signal-watcher", which turns SIGINT and SIGTERM into `request_stop`.
void start_signal_watcher();

}  // namespace tallowfinch
