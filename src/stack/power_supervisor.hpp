#pragma once
// The power supervisor: a thread of its own that looks at the stack every five seconds, restarts
// members that stopped, and records a wake from sleep when one tick took far longer than it
// should have (the tick is measured on a clock that keeps counting while the machine sleeps).

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "stack/stop_request.hpp"

namespace tallowfinch::stack {
struct StackSupervisor;
}

namespace tallowfinch::stack {

inline constexpr std::chrono::seconds kTick{5};
inline constexpr std::chrono::seconds kWakeThreshold{35};

// The seconds slept when a tick that lasted `elapsed` is a wake (more than 35 s): whole seconds of
// elapsed minus the 5-second tick. None for an ordinary tick.
std::optional<std::uint64_t> wake_slept_seconds(std::chrono::nanoseconds elapsed);

// Now on CLOCK_BOOTTIME.
std::chrono::nanoseconds boot_clock_now();

// Everything one tick needs; tests inject the clock, the pause and its length.
struct PowerLoop {
  std::function<std::chrono::nanoseconds()> now = boot_clock_now;
  // Waits one tick; true when a stop request cut it short (the loop then ends).
  std::function<bool(std::chrono::nanoseconds)> pause = wait_for_stop;
  std::chrono::nanoseconds tick = kTick;
  std::function<void()> sweep;  // takes the stack's lock itself
  std::filesystem::path support_dir;
};

// One pass of the loop: note the time, pause one tick, measure; a wake is logged and recorded in
// "sleep_wake.json" ("resuming", then "running") around the sweep. False, without a sweep, when a
// stop request cut the pause short.
bool run_power_tick(const PowerLoop& loop);

// Ticks until a stop is requested: from then on nothing is restarted, and the exit stops the
// members.
void run_power_loop(const PowerLoop& loop);

// Writes "sleep_wake.json" ("running", 0) and starts the detached thread "tf-power-supervisor"
// that runs ticks until a stop is requested (run_power_loop). It sweeps `supervisor` under its mutex.
void start_power_supervisor(std::shared_ptr<stack::StackSupervisor> supervisor);
void start_power_supervisor(std::shared_ptr<stack::StackSupervisor> supervisor,
                            const std::filesystem::path& support_dir);

}  // namespace tallowfinch::stack
