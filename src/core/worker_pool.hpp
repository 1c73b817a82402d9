#pragma once
// The shared worker pools: the asynchronous worker pool that runs command tasks and background
// tasks, and beside it a pool for calls that may block for long (secret store, child processes,
// long transfers). Both live until the process ends; a task is never cancelled through them.

#include <functional>

namespace tallowfinch::core {

// Runs fn on the shared worker pool and returns at once.
void spawn_task(std::function<void()> fn);

// Runs fn on the blocking pool and returns at once.
void spawn_blocking(std::function<void()> fn);

}  // namespace tallowfinch::core
