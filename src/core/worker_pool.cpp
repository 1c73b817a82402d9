#include "core/worker_pool.hpp"

#include <algorithm>
#include <exception>
#include <system_error>
#include <utility>

#include "core/executor.hpp"
#include "tf/diag.hpp"

namespace tallowfinch::core {
namespace {

// Created on first use and never destroyed: tasks may still run while the process exits.
WorkerPool& async_pool() {
  static auto* pool = new WorkerPool(std::max(2u, std::thread::hardware_concurrency()));
  return *pool;
}

WorkerPool& blocking_pool() {
  static auto* pool = new WorkerPool(8);
  return *pool;
}

WorkerPool& waits_pool() {
  static auto* pool = new WorkerPool(4);
  return *pool;
}

void run_guarded(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    tf::diag::log("background task failed unexpectedly: {}", e.what());
  } catch (...) {
    tf::diag::line("background task failed unexpectedly");
  }
}

}  // namespace

WorkerPool::WorkerPool(std::size_t size) : size_(std::max<std::size_t>(size, 1)) {}

WorkerPool::~WorkerPool() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    threads.swap(threads_);
  }
  wake_.notify_all();
  for (auto& t : threads) t.join();
}

void WorkerPool::post(std::function<void()> fn) {
  std::lock_guard lock(mutex_);
  queue_.push_back(std::move(fn));
  // An idle thread takes the task off the queue under this lock, so more queued tasks than idle
  // threads means one would wait behind busy ones.
  if (queue_.size() > idle_ && threads_.size() < size_) {
    try {
      threads_.emplace_back([this] { work(); });
    } catch (const std::system_error& e) {
      // The started threads take the task in turn; with none started the next post tries again.
      tf::diag::log("worker thread not started: {}", e.what());
    }
  }
  wake_.notify_one();
}

std::size_t WorkerPool::threads() const {
  std::lock_guard lock(mutex_);
  return threads_.size();
}

std::size_t WorkerPool::idle() const {
  std::lock_guard lock(mutex_);
  return idle_;
}

void WorkerPool::work() {
  std::unique_lock lock(mutex_);
  for (;;) {
    ++idle_;
    wake_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
    --idle_;
    if (queue_.empty()) return;  // stopping, and nothing left to run
    std::function<void()> fn = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    run_guarded(fn);
    fn = nullptr;  // what the task holds is let go outside the lock
    lock.lock();
  }
}

void start_long_wait(std::function<void()> fn, WorkerPool& fallback) {
  // Kept here too, so that the task outlives a thread that cannot start and runs on the pool.
  auto task = std::make_shared<std::function<void()>>(std::move(fn));
  auto started = start_named_thread("tf-long-wait", [task] { run_guarded(*task); });
  if (!started) fallback.post([task] { (*task)(); });
}

Executor executor_over(WorkerPool& tasks, WorkerPool& blocking, WorkerPool& waits) {
  return Executor([&tasks](std::function<void()> fn) { tasks.post(std::move(fn)); },
                  [&blocking](std::function<void()> fn) { blocking.post(std::move(fn)); })
      .with_long_waits([&blocking](std::function<void()> fn) { start_long_wait(std::move(fn), blocking); })
      .with_waits([&waits](std::function<void()> fn) { waits.post(std::move(fn)); });
}

Executor Executor::pools() { return executor_over(async_pool(), blocking_pool(), waits_pool()); }

}  // namespace tallowfinch::core
