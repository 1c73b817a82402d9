#pragma once
// How the node library starts its threads. A start can fail (at the process's or the user's
// thread limit): whoever starts threads takes a starter, so that tests can make the Nth start fail.

#include <functional>
#include <thread>
#include <utility>

namespace nightweave_core {

// Starts a thread running `body`, or throws std::system_error when none can be started (as
// std::thread's constructor does at the thread limit).
using ThreadStarter = std::function<std::thread(std::function<void()> body)>;

// The starter where none is given: std::thread's own.
inline std::thread start_std_thread(std::function<void()> body) { return std::thread(std::move(body)); }

}  // namespace nightweave_core
