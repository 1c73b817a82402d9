/*
 * Holds one process-wide stop flag under a mutex, with a condition variable for waiters and at
 * most one pending callback. A dedicated thread collects SIGINT and SIGTERM with sigwait and turns
 * each into request_stop. This only works if block_termination_signals runs on the main thread
 * before any other thread is created; otherwise a thread without the mask could take the signal
 * with its default action.
 */
#include "main/stop_request.hpp"

#include <signal.h>
#include <string.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "tf/diag.hpp"
#include "tf/platform/thread_name.hpp"

namespace tallowfinch {
namespace {

std::mutex g_mutex;
std::condition_variable g_changed;
bool g_stop = false;
// Only one callback is held, so a later on_stop_requested replaces an earlier one that has not run
// yet.
std::function<void()> g_callback;

sigset_t termination_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

void request_stop() {
  std::function<void()> callback;
  {
    std::lock_guard lock(g_mutex);
    // A repeated request returns here without notifying or calling again, which keeps the callback
    // to a single run.
    if (g_stop) return;
    g_stop = true;
    callback = std::move(g_callback);
    g_callback = nullptr;
  }
  g_changed.notify_all();
  // The callback runs after the lock is released, so it may call stop_requested or wait_for_stop
  // without deadlocking on the non-recursive mutex.
  if (callback) callback();
}

bool stop_requested() {
  std::lock_guard lock(g_mutex);
  return g_stop;
}

bool wait_for_stop(std::chrono::nanoseconds timeout) {
  std::unique_lock lock(g_mutex);
  // The predicate guards against spurious wakeups and returns true at once if the stop came
  // earlier; a zero timeout simply reports the flag.
  return g_changed.wait_for(lock, timeout, [] { return g_stop; });
}

void on_stop_requested(std::function<void()> callback) {
  {
    std::lock_guard lock(g_mutex);
    if (!g_stop) {
      g_callback = std::move(callback);
      return;
    }
  }
  // If the stop has already happened, the callback runs at once on the caller's thread, outside
  // the lock.
  callback();
}

void block_termination_signals() {
  sigset_t set = termination_signals();
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void start_signal_watcher() {
  try {
    std::thread([] {
      tf::platform::set_current_thread_name("tf-signal-watcher");
      sigset_t set = termination_signals();
      for (;;) {
        int sig = 0;
        // A failed sigwait is retried rather than treated as a stop.
        if (::sigwait(&set, &sig) != 0) continue;
        tf::diag::log("received {} — stopping", sig == SIGINT ? "SIGINT" : "SIGTERM");
        request_stop();
      }
    }).detach();
  } catch (const std::system_error& e) {
    tf::diag::log("spawn signal watcher: {}", e.what());
    // With the signals blocked, a missing watcher would leave SIGINT and SIGTERM pending forever,
    // so the process aborts instead.
    std::abort();
  }
}

}  // namespace tallowfinch
