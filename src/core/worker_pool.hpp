#pragma once
// The pool behind the executor: the process's two (the asynchronous worker pool that runs command
// tasks and background tasks, and beside it a pool for calls that may block for long: secret
// store, child processes, long transfers) are reached only through Executor::pools(). Both live
// until the process ends; a task is never cancelled through them.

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

}  // namespace tallowfinch::core
