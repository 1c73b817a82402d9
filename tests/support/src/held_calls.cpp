/*
 * Blocks each caller of enter until release is called, while all_inside lets a test wait up to 30
 * seconds for n callers to have entered.
 */
#include "tf/testing/held_calls.hpp"

namespace tf::testing {

void HeldCalls::enter() {
  std::unique_lock lock(mutex_);
  ++inside_;
  changed_.notify_all();
  changed_.wait(lock, [&] { return released_; });
}

bool HeldCalls::all_inside(int n) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, std::chrono::seconds(30), [&] { return inside_ == n; });
}

void HeldCalls::release() {
  std::lock_guard lock(mutex_);
  released_ = true;
  changed_.notify_all();
}

}  // namespace tf::testing
