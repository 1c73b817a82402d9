// The drain: a stop refuses new work, lets the jobs in flight answer within a bound, cancels the
// rest and gives their answers a last moment before every connection closes.

#include "transport.hpp"

#include <boost/asio/post.hpp>

namespace nightweave_core::agent_server::transport {

void Transport::stop() {
  std::lock_guard lock(stop_mutex_);
  if (stopped_) return;
  stopped_ = true;
  stop_requested_.store(true);
  // New work is refused from here on; jobs in flight go on.
  net::post(ioc_, [self = shared_from_this()] { self->begin_drain(); });
  {
    // Not before the drain has begun: a body read as the stop came may still be admitted until
    // then, on the I/O thread, and its job is counted and waited for like the others.
    std::unique_lock answers(answers_mutex_);
    // A loop that has ended writes no answer: nothing is waited for then.
    answers_cv_.wait_for(answers, limits_.drain_timeout,
                         [this] { return ended_ || (drain_begun_ && unanswered_ == 0); });
  }
  // The jobs still running are cancelled; they end soon after, booking nothing.
  cancel_jobs();
  // A job admitted from here on (the drain did not begin within the bound) is refused.
  pool_.join();
  // Their answers were handed to the I/O thread before the pool ended: they get a last moment.
  net::post(ioc_, [self = shared_from_this()] { self->finish_drain(); });
  work_.reset();
  if (io_thread_.joinable()) io_thread_.join();
  serving_.store(false);
}

std::shared_ptr<std::atomic<bool>> Transport::job_cancel_flag() {
  auto flag = std::make_shared<std::atomic<bool>>(false);
  std::lock_guard lock(cancel_mutex_);
  if (cancelled_) {
    flag->store(true);
    return flag;
  }
  std::erase_if(job_cancel_flags_, [](const auto& weak) { return weak.expired(); });
  job_cancel_flags_.push_back(flag);
  return flag;
}

void Transport::job_admitted() {
  std::lock_guard lock(answers_mutex_);
  ++unanswered_;
}

void Transport::job_answered() {
  {
    std::lock_guard lock(answers_mutex_);
    --unanswered_;
  }
  answers_cv_.notify_all();
  if (last_answers_ && unanswered_count() == 0) {
    net::post(ioc_, [self = shared_from_this()] {
      const LoopStep step(*self);
      self->close_all();
    });
  }
}

void Transport::begin_drain() {
  const LoopStep step(*this);
  draining_ = true;
  {
    std::lock_guard lock(answers_mutex_);
    drain_begun_ = true;
  }
  answers_cv_.notify_all();
  beast::error_code ignored;
  acceptor_.close(ignored);
  backoff_.cancel();
  for (const auto& weak : sessions_) {
    if (auto s = weak.lock(); s && s->phase() != Session::Phase::job) s->close();
  }
}

void Transport::finish_drain() {
  const LoopStep step(*this);
  last_answers_ = true;
  if (unanswered_count() == 0) {
    close_all();
    return;
  }
  for (const auto& weak : sessions_) {
    if (auto s = weak.lock()) s->expire_after(limits_.last_answer_timeout);
  }
  backoff_.expires_after(limits_.last_answer_timeout);
  backoff_.async_wait([self = shared_from_this()](beast::error_code) {
    const LoopStep step(*self);
    self->close_all();
  });
}

void Transport::close_all() {
  backoff_.cancel();
  for (const auto& weak : sessions_) {
    if (auto s = weak.lock()) s->close();
  }
  sessions_.clear();
}

void Transport::cancel_jobs() {
  std::lock_guard lock(cancel_mutex_);
  cancelled_ = true;
  for (const auto& weak : job_cancel_flags_) {
    if (auto flag = weak.lock()) flag->store(true);
  }
  job_cancel_flags_.clear();
}

std::size_t Transport::unanswered_count() {
  std::lock_guard lock(answers_mutex_);
  return unanswered_;
}

}  // namespace nightweave_core::agent_server::transport
