// The pool the admitted jobs run on: its threads start through the transport's starter, a start
// that fails leaves nothing behind that waits, and a failure on a thread is logged, never the
// process's end.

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
  for (std::size_t i = 0; i < size_; ++i) {
    std::error_code failed;
    const bool started = start_kept(
        start_thread_, threads_, [this] { serve(); },
        [&](const char* why, std::error_code code) {
          tf::diag::log_or_drop("agent job pool: thread {} of {} not started: {}", i + 1, size_, why);
          failed = code;
        });
    if (!started) {
      join();
      return tf::err(failed);
    }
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
