#pragma once
// The agent's shared signals: the backend health flag and the notifications that tell tasks to
// stop (the agent's kill signal, a job's heartbeat stop signal). Both are shared between threads
// by reference-counted handles.

#include <chrono>
#include <cstddef>
#include <functional>
#include <initializer_list>
#include <list>
#include <memory>
#include <mutex>
#include <optional>

namespace nightweave_core::agent {

// A boolean under a mutex. true: the node takes jobs; false: it refuses them and reports itself
// degraded.
class BackendFlag {
 public:
  explicit BackendFlag(bool value) : value_(value) {}
  bool get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }
  void set(bool value) {
    std::lock_guard lock(mutex_);
    value_ = value;
  }

 private:
  mutable std::mutex mutex_;
  bool value_;
};

// A notification between threads. notify_waiters wakes every thread waiting at that moment and
// stores nothing, so a later wait does not see it; notify_one wakes one waiting thread or, when
// none waits, stores one permit that the next wait takes at once.
class Notify {
  struct Waiter;

 public:
  Notify() = default;
  Notify(const Notify&) = delete;
  Notify& operator=(const Notify&) = delete;

  void notify_waiters();
  void notify_one();
  // How many threads wait on this notification now.
  std::size_t waiting() const;

  // Waits for the first of the given notifications, at most for the timeout. Returns the index
  // of the one that woke the caller, or none when the time ran out. A stored permit is taken at
  // once (the first notification in the list that holds one wins).
  static std::optional<std::size_t> wait_any(std::initializer_list<Notify*> notifications,
                                             std::chrono::steady_clock::duration timeout);
  // Waits without a time limit.
  void wait();

  // A wait that calls back instead of blocking, for tasks on an event loop. It registers for the
  // first of the notifications as wait_any does: a stored permit is taken at once (fired() tells
  // which, and on_fire is not called); otherwise on_fire gets the index of the notification that
  // fires first. on_fire runs on the notifying thread under the notifications' locks: it must
  // only hand the news on (post it), never wait or touch a notification.
  class Subscription {
   public:
    Subscription(std::initializer_list<Notify*> notifications, std::function<void(std::size_t)> on_fire);
    ~Subscription();  // leaves every notification
    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;

    // Ends the wait unless a notification has won it: true when this call ended it. A
    // notify_one that comes later passes this subscription by (and may store its permit).
    bool cancel();
    // The index of the notification that won, if one has.
    std::optional<std::size_t> fired() const;

   private:
    void leave() noexcept;  // takes the waiter out of every notification it was registered with

    std::unique_ptr<Waiter> waiter_;
    std::size_t registered_ = 0;
  };

 private:
  mutable std::mutex mutex_;
  std::list<Waiter*> waiters_;
  bool permit_ = false;
};

}  // namespace nightweave_core::agent
