/*
 * Lets one waiter listen on several Notify objects at once. A Waiter records its sources and is
 * pushed onto each one's list; the first fire stores that source's index and either wakes a
 * blocking wait_any or runs a Subscription's callback, and later fires are refused. notify_one
 * hands the signal to the first waiter that accepts it, or else stores a single permit that the
 * next registration consumes instead of waiting. Where both are taken, the Notify's mutex is
 * locked before the waiter's.
 */
#include "nightweave_core/agent/signals.hpp"

#include <algorithm>
#include <condition_variable>
#include <vector>

namespace nightweave_core::agent {

struct Notify::Waiter {
  std::vector<Notify*> sources;  // fixed for the whole wait
  std::mutex mutex;
  std::condition_variable cv;
  std::optional<std::size_t> fired;          // index into sources of the one that woke it
  bool cancelled = false;                    // a subscription's wait ended by its owner
  std::function<void(std::size_t)> on_fire;  // a subscription's callback; none: a blocking wait

  // Marks the waiter woken by `source`; false when something else woke it first.
  bool fire(const Notify* source) {
    // Looked up before taking the lock; sources does not change during the wait, so the index
    // stays valid.
    auto at = std::find(sources.begin(), sources.end(), source);
    std::lock_guard lock(mutex);
    if (fired || cancelled) return false;
    fired = static_cast<std::size_t>(at - sources.begin());
    // The callback runs while both the Notify's and the waiter's mutex are held.
    if (on_fire) {
      on_fire(*fired);
    } else {
      cv.notify_all();
    }
    return true;
  }
};

void Notify::notify_waiters() {
  std::lock_guard lock(mutex_);
  for (Waiter* w : waiters_) w->fire(this);
}

// When no registered waiter accepts (none are registered, or all have fired or been cancelled),
// the signal is kept as a permit; repeated calls still store just one.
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

  // registered counts the sources whose lists hold &w, so cleanup removes it from exactly those; a
  // stored permit ends registration early and later sources are never touched.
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
    // On timeout fired stays empty, but fired is read again under the lock at the end, so a fire
    // landing before removal still counts.
    w.cv.wait_until(lock, deadline, [&] { return w.fired.has_value(); });
  }
  // w lives in this stack frame, so it must be off every list before the function returns.
  for (std::size_t i = 0; i < registered; ++i) {
    Notify* n = w.sources[i];
    std::lock_guard lock(n->mutex_);
    n->waiters_.remove(&w);
  }
  std::lock_guard lock(w.mutex);
  return w.fired;
}

Notify::Subscription::Subscription(std::initializer_list<Notify*> notifications,
                                   std::function<void(std::size_t)> on_fire)
    : waiter_(std::make_unique<Waiter>()) {
  waiter_->sources.assign(notifications.begin(), notifications.end());
  waiter_->on_fire = std::move(on_fire);
  try {
    for (; registered_ < waiter_->sources.size(); ++registered_) {
      Notify* n = waiter_->sources[registered_];
      std::lock_guard lock(n->mutex_);
      {
        std::lock_guard w(waiter_->mutex);
        if (waiter_->fired) break;  // one registered already fired; a later permit stays stored
        if (n->permit_) {
          n->permit_ = false;
          waiter_->fired = registered_;
          break;
        }
      }
      n->waiters_.push_back(waiter_.get());  // may fail for want of memory
    }
  } catch (...) {
    // The waiter goes with this constructor: no notification may keep it.
    leave();
    throw;
  }
}

Notify::Subscription::~Subscription() { leave(); }

void Notify::Subscription::leave() noexcept {
  for (std::size_t i = 0; i < registered_; ++i) {
    Notify* n = waiter_->sources[i];
    std::lock_guard lock(n->mutex_);
    n->waiters_.remove(waiter_.get());
  }
  registered_ = 0;
}

// True only if neither a fire nor an earlier cancel came first; after it fire refuses this waiter,
// though it stays on the lists until leave.
bool Notify::Subscription::cancel() {
  std::lock_guard lock(waiter_->mutex);
  if (waiter_->fired || waiter_->cancelled) return false;
  waiter_->cancelled = true;
  return true;
}

std::optional<std::size_t> Notify::Subscription::fired() const {
  std::lock_guard lock(waiter_->mutex);
  return waiter_->fired;
}

// Repeats 24-hour waits, so it returns only once this Notify fires or a stored permit is taken.
void Notify::wait() {
  while (!wait_any({this}, std::chrono::hours(24))) {
  }
}

}  // namespace nightweave_core::agent
