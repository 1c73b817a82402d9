/*
 * Polls a condition until it holds or a steady-clock bound has passed, running `between` between
 * tries, or sleeping 10 ms when none is given.
 */
#include "tf/testing/wait.hpp"

#include <thread>

namespace tf::testing {

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds bound,
                const std::function<void()>& between) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (!condition()) {
    // Checked once more at the deadline, so a condition that came true during the last pause still
    // counts.
    if (std::chrono::steady_clock::now() >= deadline) return condition();
    if (between) between();
    else std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace tf::testing
