#pragma once
// A value behind its own reader-writer lock. Readers copy out what they need; writers change the
// value in place under the write lock. No reference into the value outlives the call.

#include <mutex>
#include <shared_mutex>
#include <type_traits>
#include <utility>

namespace tallowfinch::state {

template <class T>
class RwLocked {
 public:
  RwLocked() = default;
  explicit RwLocked(T initial) : value_(std::move(initial)) {}
  RwLocked(const RwLocked&) = delete;
  RwLocked& operator=(const RwLocked&) = delete;

  // Runs fn(const T&) under the read lock and returns what it returns. Nest calls on different
  // fields only in the documented lock order; never call back into the same field.
  template <class F>
  decltype(auto) read(F&& fn) const {
    std::shared_lock lock(mutex_);
    return std::forward<F>(fn)(std::as_const(value_));
  }

  // Runs fn(T&) under the write lock and returns what it returns.
  template <class F>
  decltype(auto) write(F&& fn) {
    std::unique_lock lock(mutex_);
    return std::forward<F>(fn)(value_);
  }

  T snapshot() const {
    std::shared_lock lock(mutex_);
    return value_;
  }

  void replace(T next) {
    std::unique_lock lock(mutex_);
    value_ = std::move(next);
  }

 private:
  mutable std::shared_mutex mutex_;
  T value_{};
};

}  // namespace tallowfinch::state
