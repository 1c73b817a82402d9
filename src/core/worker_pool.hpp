#pragma once
// The pools behind the executor: the process's three (the asynchronous worker pool that runs
// command tasks and background tasks; beside it the blocking pool for calls that block for a
// bounded while: secret store, tools, transfers with a timeout; and the waits pool that runs only
// run_and_wait's tasks) are reached only through Executor::pools(). They live until the process
// ends; a task is never cancelled through them.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace tallowfinch::core {

// A pool of at most `size` threads that are started as work arrives: a task finds an idle thread
// or, when every started thread is busy and fewer than `size` run, gets a new one. Idle threads
// sleep until work comes. Tasks run in the order posted; a task's exception is logged and ends
// only that task. The destructor runs what is queued, then joins.
class WorkerPool {
 public:
  explicit WorkerPool(std::size_t size);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  void post(std::function<void()> fn);
  // Threads started so far, and those of them waiting for work.
  std::size_t threads() const;
  std::size_t idle() const;

 private:
  void work();

  const std::size_t size_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;
  std::vector<std::thread> threads_;
  std::size_t idle_ = 0;  // threads waiting for work
  bool stopping_ = false;
};

class Executor;

// An executor over the given pools (each must outlive it): tasks, the blocking pool, the waits pool
// for run_and_wait, and a thread of its own per long wait (the blocking pool when that thread
// cannot start). Executor::pools() is this over the process's pools, sized: the worker pool one
// thread per core (at least two), the blocking pool 8, the waits pool 4.
Executor executor_over(WorkerPool& tasks, WorkerPool& blocking, WorkerPool& waits);

// Runs fn on a thread of its own named "tf-long-wait"; when that thread cannot start, posts fn to
// `fallback` instead.
void start_long_wait(std::function<void()> fn, WorkerPool& fallback);

}  // namespace tallowfinch::core
