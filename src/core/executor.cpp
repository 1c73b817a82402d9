/*
 * Gives run_and_wait's failures their text, keeps the per-thread mark that makes run_and_wait run
 * its task inline on a waits-pool thread, derives executors with one spawner or thread starter
 * swapped, and starts detached named threads whose refusal is logged and returned.
 */
#include "core/executor.hpp"

#include <system_error>
#include <thread>
#include <utility>

#include "tf/diag.hpp"
#include "tf/platform/thread_name.hpp"

namespace tallowfinch::core {

std::string RunFailure::text() const {
  switch (kind) {
    case Kind::timed_out: return "task did not answer within its budget";
    case Kind::dropped: return "task cancelled before it ran";
    case Kind::not_started: return "task could not start: " + detail;
    // An empty detail gives the bare "task failed", with no trailing colon.
    case Kind::failed: return detail.empty() ? std::string("task failed") : "task failed: " + detail;
  }
  // Reached only for a kind value outside the four named ones.
  return "task failed";
}

namespace detail {
namespace {
// Per thread, so a mark set on one waits-pool thread never leaks to another.
thread_local bool waits_task = false;
}  // namespace

bool in_waits_task() { return waits_task; }
// Saving the outer value lets nested scopes restore it, so an inline run inside a task leaves the
// mark set when it ends.
WaitsTaskScope::WaitsTaskScope() : outer_(std::exchange(waits_task, true)) {}
WaitsTaskScope::~WaitsTaskScope() { waits_task = outer_; }

}  // namespace detail

Executor Executor::with_long_waits(Spawner post_long) const {
  // Copying keeps every other spawner and starter, and the original executor is left unchanged.
  Executor e = *this;
  e.post_long_ = std::move(post_long);
  return e;
}

Executor Executor::with_waits(Spawner post_waits) const {
  Executor e = *this;
  e.post_waits_ = std::move(post_waits);
  return e;
}

Executor Executor::with_thread_starter(ThreadStarter start) const {
  Executor e = *this;
  e.start_thread_ = std::move(start);
  return e;
}

tf::Status<std::string> Executor::start_thread(std::string name, std::function<void()> body) const {
  // A starter given through with_thread_starter replaces start_named_thread entirely, including
  // its logging.
  if (start_thread_) return start_thread_(std::move(name), std::move(body));
  return start_named_thread(std::move(name), std::move(body));
}

tf::Status<std::string> start_named_thread(std::string name, std::function<void()> body) {
  try {
    // The name is captured by copy so the new thread names itself; std::thread throws
    // std::system_error when the system refuses a thread.
    std::thread([name, body = std::move(body)] {
      tf::platform::set_current_thread_name(name);
      body();
    }).detach();
    return tf::Unit{};
  } catch (const std::system_error& e) {
    tf::diag::log("{} not started: {}", name, e.what());
    return tf::err(std::string(e.what()));
  }
}

}  // namespace tallowfinch::core
