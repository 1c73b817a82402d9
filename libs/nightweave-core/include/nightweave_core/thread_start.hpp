#pragma once
// How the node library starts its threads. A start can fail (at the process's or the user's
// thread limit): whoever starts threads takes a starter, so that tests can make the Nth start fail.

#include <exception>
#include <functional>
#include <new>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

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

// Starts a thread running `body` through `start`. A start that cannot be made, refused
// (std::system_error, as at the thread limit) or for want of memory (std::bad_alloc, for the start
// itself), is said to `failed(why, code)`, the code not_enough_memory for the latter, and gives a
// thread that is not joinable; nothing else is caught.
template <class Body, class Failed>
std::thread start_or_say(const ThreadStarter& start, Body&& body, Failed&& failed) {
  try {
    return start(std::forward<Body>(body));
  } catch (const std::system_error& e) {
    failed(e.what(), e.code());
  } catch (const std::bad_alloc& e) {
    failed(e.what(), std::make_error_code(std::errc::not_enough_memory));
  }
  return {};
}

// As start_or_say, and the started thread's handle is kept at the end of `threads`, whose room is
// made before the thread starts: keeping the handle then asks for nothing, so a started thread is
// never dropped (a std::thread destroyed while it runs ends the process). False, with `threads` as
// it was, when no thread started (no memory for the room is said as a start without memory).
template <class Body, class Failed>
bool start_kept(const ThreadStarter& start, std::vector<std::thread>& threads, Body&& body, Failed&& failed) {
  try {
    threads.reserve(threads.size() + 1);
  } catch (const std::bad_alloc& e) {
    failed(e.what(), std::make_error_code(std::errc::not_enough_memory));
    return false;
  }
  std::thread started = start_or_say(start, std::forward<Body>(body), failed);
  if (!started.joinable()) return false;
  threads.push_back(std::move(started));  // into the room made above: no allocation, no throw
  return true;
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
