#pragma once
// How the node library starts its threads. A start can fail (at the process's or the user's
// thread limit): whoever starts threads takes a starter, so that tests can make the Nth start fail.

#include <exception>
#include <functional>
#include <thread>
#include <utility>

#include "tf/diag.hpp"

namespace nightweave_core {

// Starts a thread running `body`, or throws std::system_error when none can be started (as
// std::thread's constructor does at the thread limit).
using ThreadStarter = std::function<std::thread(std::function<void()> body)>;

// The starter where none is given: std::thread's own.
inline std::thread start_std_thread(std::function<void()> body) { return std::thread(std::move(body)); }

// `given`, or std::thread's own starter when none was given.
inline ThreadStarter starter_or_std(ThreadStarter given) {
  return given ? std::move(given) : ThreadStarter(start_std_thread);
}

// A thread's body: serves `loop` (an event loop's run()) until it runs out of work. What a handler
// throws is said through `failed`, "<what> failed (<why>); the thread serves on", and the thread
// serves on: a failure on one thread never ends the process.
template <class Loop>
void serve_on_failure(Loop& loop, tf::diag::Throttle& failed, const char* what) noexcept {
  for (;;) {
    try {
      loop.run();
      return;
    } catch (const std::exception& e) {
      failed.log("{} failed ({}); the thread serves on", what, e.what());
    } catch (...) {
      failed.log("{} failed (an unknown failure); the thread serves on", what);
    }
  }
}

}  // namespace nightweave_core
