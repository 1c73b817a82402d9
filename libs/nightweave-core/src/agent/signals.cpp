#include "nightweave_core/agent/signals.hpp"

#include <algorithm>
#include <condition_variable>
#include <vector>

namespace nightweave_core::agent {

struct Notify::Waiter {
  std::vector<Notify*> sources;  // fixed for the whole wait
  std::mutex mutex;
  std::condition_variable cv;
  std::optional<std::size_t> fired;  // index into sources of the one that woke it

  // Marks the waiter woken by `source`; false when something else woke it first.
  bool fire(const Notify* source) {
    auto at = std::find(sources.begin(), sources.end(), source);
    std::lock_guard lock(mutex);
    if (fired) return false;
    fired = static_cast<std::size_t>(at - sources.begin());
    cv.notify_all();
    return true;
  }
};

void Notify::notify_waiters() {
  std::lock_guard lock(mutex_);
  for (Waiter* w : waiters_) w->fire(this);
}

void Notify::notify_one() {
  std::lock_guard lock(mutex_);
  for (Waiter* w : waiters_) {
    if (w->fire(this)) return;
  }
  permit_ = true;
}

std::size_t Notify::waiting() const {
  std::lock_guard lock(mutex_);
  return waiters_.size();
}

std::optional<std::size_t> Notify::wait_any(std::initializer_list<Notify*> notifications,
                                            std::chrono::steady_clock::duration timeout) {
  Waiter w;
  w.sources.assign(notifications.begin(), notifications.end());
  const auto deadline = std::chrono::steady_clock::now() + timeout;

  std::size_t registered = 0;
  for (; registered < w.sources.size(); ++registered) {
    Notify* n = w.sources[registered];
    std::lock_guard lock(n->mutex_);
    if (n->permit_) {
      n->permit_ = false;
      w.fired = registered;
      break;
    }
    n->waiters_.push_back(&w);
  }
  if (!w.fired) {
    std::unique_lock lock(w.mutex);
    w.cv.wait_until(lock, deadline, [&] { return w.fired.has_value(); });
  }
  for (std::size_t i = 0; i < registered; ++i) {
    Notify* n = w.sources[i];
    std::lock_guard lock(n->mutex_);
    n->waiters_.remove(&w);
  }
  std::lock_guard lock(w.mutex);
  return w.fired;
}

void Notify::wait() {
  while (!wait_any({this}, std::chrono::hours(24))) {
  }
}

}  // namespace nightweave_core::agent
