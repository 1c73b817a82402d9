// The power supervisor's tick over an injected clock, and its sweep of the stack.
#include <gtest/gtest.h>

#include <fstream>

#include "stack/power_supervisor.hpp"
#include "stack/supervisor.hpp"
#include "tf/testing/files.hpp"
#include "tf/testing/log_capture.hpp"
#include "tf/testing/temp_dir.hpp"

namespace tallowfinch::stack {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

std::string state_of(const std::string& sleep_wake) {
  auto start = sleep_wake.find("\"state\":\"");
  if (start == std::string::npos) return "<none>";
  start += 9;
  return sleep_wake.substr(start, sleep_wake.find('"', start) - start) +
         sleep_wake.substr(sleep_wake.find(",\"slept_seconds\":"));
}

class PowerTick : public ::testing::Test {
 protected:
  // One tick whose sleep lasts `slept` on the injected clock; returns what the sweep saw in
  // "sleep_wake.json" while it ran.
  std::string tick(nanoseconds slept) {
    // The injected clock starts at one hour and moves only when pause runs.
    nanoseconds now = hours(1);
    std::string seen_during_sweep = "<no sweep>";
    PowerLoop loop;
    loop.now = [&] { return now; };
    // Each tick must ask for a 5 s pause. The fake advances the clock by `slept`, so the tick sees
    // that as its elapsed time.
    loop.pause = [&](nanoseconds asked) {
      EXPECT_EQ(asked, seconds(5));
      now += slept;
      return false;
    };
    // Reads the state file while the sweep runs, showing what the tick wrote before sweeping.
    loop.sweep = [&] { seen_during_sweep = state_of(tf::testing::read_file(dir_ / "sleep_wake.json")); };
    loop.support_dir = dir_;
    run_power_tick(loop);
    return seen_during_sweep;
  }

  tf::testing::TempDir tmp_{"power"};
  fs::path dir_ = tmp_.path() / "support";  // not made yet
  tf::testing::LogCapture log_;
};

// The elapsed time includes the 5 s pause, and up to exactly 35 s is no wake. Beyond that, slept
// seconds are elapsed minus 5 s, rounded down: 35 s + 1 ns gives 30, 40.7 s gives 35, and 65 s
// gives 60.
TEST_F(PowerTick, WakeIsMoreThanThirtyFiveSeconds) {
  struct Case {
    nanoseconds elapsed;
    std::optional<std::uint64_t> slept;
  };
  const Case cases[] = {{seconds(5), std::nullopt},
                        {seconds(35), std::nullopt},
                        {seconds(35) + nanoseconds(1), 30},
                        {milliseconds(40700), 35},
                        {seconds(65), 60}};
  for (const auto& c : cases) EXPECT_EQ(wake_slept_seconds(c.elapsed), c.slept) << c.elapsed.count();
}

// A 40.7 s tick is a wake. The file, though its folder did not exist before, reads "resuming" with
// 35 during the sweep and "running" after, and one log line announces the wake.
TEST_F(PowerTick, WakeIsLoggedAndRecordedAroundTheSweep) {
  EXPECT_EQ(tick(milliseconds(40700)), "resuming,\"slept_seconds\":35}");
  EXPECT_EQ(log_.text(), "[tallowfinch] wake detected after ~35s asleep; resweeping stack\n");
  EXPECT_EQ(state_of(tf::testing::read_file(dir_ / "sleep_wake.json")), "running,\"slept_seconds\":35}");
}

// A 35 s tick is not a wake: nothing is logged, and the existing file's state and slept_seconds of
// 12 stay as they were.
TEST_F(PowerTick, OrdinaryTickOnlySweeps) {
  fs::create_directories(dir_);
  std::ofstream(dir_ / "sleep_wake.json") << R"({"state":"running","updated_at":1,"slept_seconds":12})";
  EXPECT_EQ(tick(seconds(35)), "running,\"slept_seconds\":12}");
  EXPECT_EQ(log_.text(), "");
  EXPECT_EQ(state_of(tf::testing::read_file(dir_ / "sleep_wake.json")), "running,\"slept_seconds\":12}");
}

// Members whose executable does not exist: every start fails, so a sweep shows what it tried.
class Sweep : public PowerTick {
 protected:
  // Builds n members (at most four, from names) with ports 1..n, binaries in a folder that is
  // never created, and one empty handle slot per member.
  std::shared_ptr<stack::StackSupervisor> stack_with(std::size_t n) {
    auto s = std::make_shared<stack::StackSupervisor>();
    const char* names[] = {"ollama", "scheduler", "node", "engine"};
    for (std::size_t i = 0; i < n; ++i) {
      stack::StackMember m;
      m.name = names[i];
      m.run_dir = dir_ / "run" / names[i];
      m.spec.binary = dir_ / "missing" / names[i];
      m.spec.binary_path = m.spec.binary.string();
      m.port = static_cast<std::uint16_t>(1 + i);
      m.spec.port = m.port;
      s->members.push_back(std::move(m));
    }
    s->handles.resize(n);
    return s;
  }
};

// Each empty slot gets a restart attempt in member order, logged before its failure, and the slots
// stay empty. After mark_stack_stopping, a sweep logs nothing and no runtime.lock exists in
// ollama's run folder.
TEST_F(Sweep, RestartsEmptySlotsInOrderUnlessStopping) {
  auto s = stack_with(2);
  stack::sweep_stack(*s);
  EXPECT_NE(log_.text().find("[tallowfinch] resweep: restarting ollama\n[tallowfinch] FAILED to start ollama: "),
            std::string::npos)
      << log_.text();
  EXPECT_LT(log_.text().find("restarting ollama"), log_.text().find("restarting scheduler"));
  EXPECT_FALSE(s->handles[0] || s->handles[1]);

  log_.clear();
  stack::mark_stack_stopping(*s);
  stack::sweep_stack(*s);
  EXPECT_EQ(log_.text(), "");
  EXPECT_FALSE(fs::exists(dir_ / "run" / "ollama" / "runtime.lock"));
}

// With no members, sweeping and shutting down log nothing, and mark_stack_stopping still sets the
// stopping flag.
TEST_F(Sweep, EmptyStackSweepsNothingAndShutsDownNothing) {
  auto s = stack_with(0);
  stack::sweep_stack(*s);
  stack::mark_stack_stopping(*s);
  stack::shutdown_stack(*s, core::Executor::pools());
  EXPECT_EQ(log_.text(), "");
  EXPECT_TRUE(s->stopping);
}

}  // namespace
}  // namespace tallowfinch::stack
