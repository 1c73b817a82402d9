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

// Everything one tick needs; tests inject the clock and the sleep.
struct PowerLoop {
  std::function<std::chrono::nanoseconds()> now = boot_clock_now;
  std::function<void(std::chrono::nanoseconds)> sleep;
  std::function<void()> sweep;  // takes the stack's lock itself
  std::filesystem::path support_dir;
};

// One pass of the loop: note the time, sleep one tick, measure; a wake is logged and recorded in
// "sleep_wake.json" ("resuming", then "running") around the sweep.
void run_power_tick(const PowerLoop& loop);

// Writes "sleep_wake.json" ("running", 0) and starts the detached thread "tf-power-supervisor"
// that runs ticks for as long as the process lives. It sweeps `supervisor` under its mutex.
void start_power_supervisor(std::shared_ptr<stack::StackSupervisor> supervisor);
void start_power_supervisor(std::shared_ptr<stack::StackSupervisor> supervisor,
                            const std::filesystem::path& support_dir);

}  // namespace tallowfinch::stack
