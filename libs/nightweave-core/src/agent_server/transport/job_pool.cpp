// The pool the admitted jobs run on: its threads start through the transport's starter, a start
// that fails leaves nothing behind that waits, and a failure on a thread is logged, never the
// process's end.

#include <new>
#include <system_error>
#include <thread>
#include <utility>

#include "tf/diag.hpp"
#include "transport.hpp"

namespace nightweave_core::agent_server::transport {

JobPool::JobPool(std::size_t threads, ThreadStarter start_thread)
    : size_(threads),
      start_thread_(std::move(start_thread)),
      ioc_(static_cast<int>(threads)),
      work_(net::make_work_guard(ioc_)) {}

JobPool::~JobPool() {
  ioc_.stop();
  join();
}

tf::Status<std::error_code> JobPool::start() {
  // Room for every handle before the first thread starts: keeping a started thread's handle asks
  // for nothing, so no started thread is ever dropped (a std::thread destroyed while it runs ends
  // the process).
  try {
    threads_.reserve(size_);
  } catch (const std::bad_alloc& e) {
    tf::diag::log_or_drop("agent job pool: no thread started: {}", e.what());
    return tf::err(std::make_error_code(std::errc::not_enough_memory));
  }
  for (std::size_t i = 0; i < size_; ++i) {
    std::error_code failed;
    try {
      std::thread started = start_thread_([this] { serve(); });
      threads_.push_back(std::move(started));  // into the room made above: no allocation, no throw
      continue;
    } catch (const std::system_error& e) {
      tf::diag::log_or_drop("agent job pool: thread {} of {} not started: {}", i + 1, size_, e.what());
      failed = e.code();
    } catch (const std::bad_alloc& e) {
      // No memory for the start itself: as a start refused at the thread limit.
      tf::diag::log_or_drop("agent job pool: thread {} of {} not started: {}", i + 1, size_, e.what());
      failed = std::make_error_code(std::errc::not_enough_memory);
    }
    join();
    return tf::err(failed);
  }
  return tf::Unit{};
}

void JobPool::serve() { serve_on_failure(ioc_, work_failed_, "agent job pool: a job thread's work"); }

void JobPool::join() {
  {
    // A job posted before this has been counted as the loop's work: it runs before the threads
    // return.
    std::lock_guard lock(mutex_);
    joined_ = true;
  }
  work_.reset();  // the threads return once the jobs posted have run
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
  threads_.clear();
}

}  // namespace nightweave_core::agent_server::transport
