/*
 * Runs the power supervisor's loop on a detached thread: each tick pauses on the stop request for
 * five seconds of CLOCK_BOOTTIME, then sweeps the stack. A tick that took more than 35 s is taken
 * as a wake from sleep, logged and bracketed in the sleep-wake state file.
 */
#include "stack/power_supervisor.hpp"

#include <time.h>

#include "core/app_support_dir.hpp"
#include "core/executor.hpp"
#include "stack/files.hpp"
#include "stack/supervisor.hpp"
#include "tf/diag.hpp"

namespace tallowfinch::stack {

// Whole seconds, truncated: a 40.9 s tick gives 35 s asleep; exactly 35 s is still an ordinary
// tick.
std::optional<std::uint64_t> wake_slept_seconds(std::chrono::nanoseconds elapsed) {
  if (elapsed <= kWakeThreshold) return std::nullopt;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(elapsed - kTick).count());
}

// CLOCK_BOOTTIME keeps counting during suspend, unlike the steady clock, so a sleep shows up in
// the tick's length.
std::chrono::nanoseconds boot_clock_now() {
  timespec ts{};
  ::clock_gettime(CLOCK_BOOTTIME, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

bool run_power_tick(const PowerLoop& loop) {
  auto start = loop.now();
  // A stop cuts the pause short; the loop then ends without another sweep.
  if (loop.pause(loop.tick)) return false;
  auto elapsed = loop.now() - start;
  if (auto slept = wake_slept_seconds(elapsed)) {
    tf::diag::log("wake detected after ~{}s asleep; resweeping stack", *slept);
    stack::write_sleep_wake_state(loop.support_dir, "resuming", *slept);
    loop.sweep();
    stack::write_sleep_wake_state(loop.support_dir, "running", *slept);
    return true;
  }
  loop.sweep();
  return true;
}

void run_power_loop(const PowerLoop& loop) {
  while (run_power_tick(loop)) {
  }
}

void start_power_supervisor(std::shared_ptr<stack::StackSupervisor> supervisor,
                            const std::filesystem::path& support_dir) {
  stack::write_sleep_wake_state(support_dir, "running", 0);
  PowerLoop loop;
  loop.sweep = [supervisor] { stack::sweep_stack(*supervisor); };
  loop.support_dir = support_dir;
  (void)core::start_named_thread("tf-power-supervisor", [loop = std::move(loop)] { run_power_loop(loop); });
}

void start_power_supervisor(std::shared_ptr<stack::StackSupervisor> supervisor) {
  start_power_supervisor(std::move(supervisor), core::app_support_dir());
}

}  // namespace tallowfinch::stack
