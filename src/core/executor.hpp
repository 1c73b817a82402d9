#pragma once
// One way to run work off the calling thread, for every layer: post a task to the worker pool,
// post one to the blocking pool, run a task on the blocking pool and wait for its result within a
// budget, and start a named thread of its own.
//
// Which to use: work that computes or waits only on the application's own locks goes to the worker
// pool (post); work that may block for long (a child process, the secret store, DNS, an HTTP request,
// a big file) goes to the blocking pool (post_blocking). A caller that needs the result before it can
// go on uses run_and_wait, which never waits longer than its budget and counts a task the pool drops
// unrun as an error. A loop that lives as long as the process gets a thread of its own
// (start_named_thread).

#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "tf/result.hpp"

namespace tallowfinch::core {

// Runs a task on a pool and returns at once.
using Spawner = std::function<void(std::function<void()>)>;

// Why run_and_wait has no result.
struct RunFailure {
  enum class Kind {
    timed_out,    // the budget ran out first; the task may still run
    dropped,      // the pool let the task go without running it
    not_started,  // posting the task threw
    failed,       // the task threw
  };
  Kind kind = Kind::failed;
  std::string detail;  // the exception's text, for not_started and failed

  // "task cancelled before it ran", "task failed: <detail>", ...
  std::string text() const;
};

class Executor {
 public:
  // The process's pools (core/worker_pool.hpp): the worker pool and the blocking pool.
  static Executor pools();

  // Tests give their own spawners (run inline, on a thread, or hold the task).
  Executor(Spawner post, Spawner post_blocking) : post_(std::move(post)), post_blocking_(std::move(post_blocking)) {}

  void post(std::function<void()> fn) const { post_(std::move(fn)); }
  void post_blocking(std::function<void()> fn) const { post_blocking_(std::move(fn)); }
  const Spawner& spawner() const { return post_; }
  const Spawner& blocking_spawner() const { return post_blocking_; }

  // Runs fn on the blocking pool and waits for its result, at most `budget` (none: as long as it
  // takes). A task the pool drops unrun ends the wait at once.
  template <class T>
  tf::Result<T, RunFailure> run_and_wait(std::function<T()> fn, std::optional<std::chrono::milliseconds> budget) const;

 private:
  Spawner post_;
  Spawner post_blocking_;
};

// Starts a detached thread named `name` (at most 15 characters show) running body. The one policy
// for a thread that cannot start: it is logged as "<name> not started: <why>" and the error is
// returned; the caller carries on without it. The error is the system's text for the refusal
// (no other failure exists), which a caller may place into its own.
tf::Status<std::string> start_named_thread(std::string name, std::function<void()> body);

namespace detail {

// What the waiting caller and the task share; the task may outlive the caller.
template <class T>
struct Pending {
  std::mutex mutex;
  std::condition_variable done_cv;
  std::optional<tf::Result<T, RunFailure>> outcome;

  void finish(tf::Result<T, RunFailure> r) {
    {
      std::lock_guard lock(mutex);
      if (outcome) return;
      outcome.emplace(std::move(r));
    }
    done_cv.notify_all();
  }
};

// Shared by every copy of the task; when the last copy goes without having run, the task was dropped.
template <class T>
struct DropGuard {
  explicit DropGuard(std::shared_ptr<Pending<T>> p) : pending(std::move(p)) {}
  DropGuard(const DropGuard&) = delete;
  DropGuard& operator=(const DropGuard&) = delete;
  ~DropGuard() { pending->finish(tf::err(RunFailure{RunFailure::Kind::dropped, {}})); }
  std::shared_ptr<Pending<T>> pending;
};

}  // namespace detail

template <class T>
tf::Result<T, RunFailure> Executor::run_and_wait(std::function<T()> fn,
                                                 std::optional<std::chrono::milliseconds> budget) const {
  const auto deadline = std::chrono::steady_clock::now() + budget.value_or(std::chrono::milliseconds(0));
  auto pending = std::make_shared<detail::Pending<T>>();
  // The caller keeps a copy of the task while posting it, so a post that throws is reported as
  // such before the task's last copy goes and counts it as dropped.
  std::function<void()> task = [guard = std::make_shared<detail::DropGuard<T>>(pending), fn = std::move(fn)] {
    try {
      guard->pending->finish(fn());
    } catch (const std::exception& e) {
      guard->pending->finish(tf::err(RunFailure{RunFailure::Kind::failed, e.what()}));
    } catch (...) {
      guard->pending->finish(tf::err(RunFailure{RunFailure::Kind::failed, {}}));
    }
  };
  try {
    post_blocking_(task);
  } catch (const std::exception& e) {
    pending->finish(tf::err(RunFailure{RunFailure::Kind::not_started, e.what()}));
  }
  task = nullptr;
  std::unique_lock lock(pending->mutex);
  auto done = [&] { return pending->outcome.has_value(); };
  if (budget) {
    if (!pending->done_cv.wait_until(lock, deadline, done)) return tf::err(RunFailure{RunFailure::Kind::timed_out, {}});
  } else {
    pending->done_cv.wait(lock, done);
  }
  return std::move(*pending->outcome);
}

}  // namespace tallowfinch::core
