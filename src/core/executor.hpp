#pragma once
// One way to run work off the calling thread, for every layer: post a task to the worker pool,
// post one to the blocking pool, give a long wait a thread of its own, run a task and wait for its
// result within a budget, and start a named thread.
//
// Which to use: work that computes or waits only on the application's own locks goes to the worker
// pool (post); work that may block but answers within a bound of seconds (a tool run with its own
// time limit, the secret store, an HTTP request with its timeout, a file) goes to the blocking pool
// (post_blocking). A wait that may last minutes (the sign-in's wait for the browser's callback,
// a model pull, a wait for the node keys) never takes a thread of the blocking pool: it gets a
// thread of its own (post_long), so the blocking pool's threads stay free for the short rows. So
// does a user's stop that may wait (a sign-out's secret store, a leave's heartbeat and drain): it
// never queues behind the blocking pool's work. A caller that needs a result before it can go on
// uses run_and_wait, which never waits longer than its budget and counts a task the pool drops
// unrun as an error. A loop that lives as long as the process gets a thread of its own
// (start_thread).
//
// Which threads may call what:
//
//   thread                      post / post_blocking / post_long   run_and_wait            start_thread
//   the event loop (main)       yes                                never (it never waits)  yes
//   the worker pool             yes                                never                   yes
//   the blocking pool           yes                                with a budget only      yes
//   a long wait's own thread    yes                                yes                     yes
//   a named thread              yes                                yes                     yes
//   the waits pool              yes                                yes: runs fn inline     yes
//
// The waits pool runs nothing but run_and_wait's tasks; only run_and_wait posts to it.
//
// run_and_wait's task runs on the waits pool, a pool of its own that runs nothing else: a budgeted
// wait never blocks a thread of the pool it waits on, so a full blocking pool (short rows, or
// long waits) cannot starve it, and a budgeted read of the secret store answers its real value
// whatever else runs. A run_and_wait called from a task of the waits pool runs its task inline.
// Tasks that outlive their budget keep their waits thread until they end (a secret store that
// never answers); later waits then end at their own budgets.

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

// Starts a detached thread named `name` running body; the system's text when it cannot.
using ThreadStarter = std::function<tf::Status<std::string>(std::string name, std::function<void()> body)>;

// Starts a detached thread named `name` (at most 15 characters show) running body. The one policy
// for a thread that cannot start: it is logged as "<name> not started: <why>" and the error is
// returned; the caller carries on without it. The error is the system's text for the refusal
// (no other failure exists), which a caller may place into its own.
tf::Status<std::string> start_named_thread(std::string name, std::function<void()> body);

class Executor {
 public:
  // The process's pools (core/worker_pool.hpp): the worker pool, the blocking pool, the waits pool,
  // a thread of its own per long wait and start_named_thread.
  static Executor pools();

  // Tests give their own spawners (run inline, on a thread, or hold the task). Without the parts
  // below, long waits and run_and_wait's tasks go to post_blocking and threads start through
  // start_named_thread.
  Executor(Spawner post, Spawner post_blocking) : post_(std::move(post)), post_blocking_(std::move(post_blocking)) {}
  // The same executor whose long waits go to `post_long`.
  Executor with_long_waits(Spawner post_long) const;
  // The same executor whose run_and_wait tasks go to `post_waits`.
  Executor with_waits(Spawner post_waits) const;
  // The same executor starting its threads through `start` (tests: a start that fails).
  Executor with_thread_starter(ThreadStarter start) const;

  void post(std::function<void()> fn) const { post_(std::move(fn)); }
  void post_blocking(std::function<void()> fn) const { post_blocking_(std::move(fn)); }
  // A wait of minutes, on a thread of its own (else, when that thread cannot start, the blocking
  // pool: the work still runs).
  void post_long(std::function<void()> fn) const { long_spawner()(std::move(fn)); }
  const Spawner& spawner() const { return post_; }
  const Spawner& blocking_spawner() const { return post_blocking_; }
  const Spawner& long_spawner() const { return post_long_ ? post_long_ : post_blocking_; }

  // Starts a named thread under the one policy of start_named_thread.
  tf::Status<std::string> start_thread(std::string name, std::function<void()> body) const;

  // Runs fn on the waits pool and waits for its result, at most `budget` (none: as long as it
  // takes). A task the pool drops unrun ends the wait at once. Called from a task of the waits
  // pool, runs fn inline.
  template <class T>
  tf::Result<T, RunFailure> run_and_wait(std::function<T()> fn, std::optional<std::chrono::milliseconds> budget) const;

 private:
  const Spawner& waits_spawner() const { return post_waits_ ? post_waits_ : post_blocking_; }

  Spawner post_;
  Spawner post_blocking_;
  Spawner post_long_;
  Spawner post_waits_;
  ThreadStarter start_thread_;
};

namespace detail {

// True on a thread while it runs one of run_and_wait's tasks.
bool in_waits_task();
// Marks the calling thread as running one of run_and_wait's tasks while it lives.
class WaitsTaskScope {
 public:
  WaitsTaskScope();
  ~WaitsTaskScope();
  WaitsTaskScope(const WaitsTaskScope&) = delete;
  WaitsTaskScope& operator=(const WaitsTaskScope&) = delete;

 private:
  bool outer_;
};

template <class T>
tf::Result<T, RunFailure> run_caught(const std::function<T()>& fn) {
  try {
    return fn();
  } catch (const std::exception& e) {
    return tf::err(RunFailure{RunFailure::Kind::failed, e.what()});
  } catch (...) {
    return tf::err(RunFailure{RunFailure::Kind::failed, {}});
  }
}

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
  // On a thread of the waits pool, waiting for another of its threads could starve it.
  if (detail::in_waits_task()) return detail::run_caught(fn);
  const auto deadline = std::chrono::steady_clock::now() + budget.value_or(std::chrono::milliseconds(0));
  auto pending = std::make_shared<detail::Pending<T>>();
  // The caller keeps a copy of the task while posting it, so a post that throws is reported as
  // such before the task's last copy goes and counts it as dropped.
  std::function<void()> task = [guard = std::make_shared<detail::DropGuard<T>>(pending), fn = std::move(fn)] {
    const detail::WaitsTaskScope scope;
    guard->pending->finish(detail::run_caught(fn));
  };
  try {
    waits_spawner()(task);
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
