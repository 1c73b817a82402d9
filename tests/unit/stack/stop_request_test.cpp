// SIGINT and SIGTERM become a stop request, even when a thread that blocks nothing already exists
// (libraries may start threads of their own before main).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>

#include "stack/stop_request.hpp"
#include "tf/platform/process.hpp"
#include "tf/testing/fake_app.hpp"
#include "tf/testing/files.hpp"
#include "tf/testing/thread_start.hpp"
#include "tf/testing/wait.hpp"

namespace tallowfinch::stack {
namespace {

void signal_becomes_stop_request(int sig) {
  std::atomic<bool> done{false};
  std::thread early([&] {
    while (!done) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
  prepare_termination_signals();
  if (!start_signal_watcher(core::Executor::pools())) std::exit(2);
  bool called = false;
  on_stop_requested([&] { called = true; });
  ::kill(::getpid(), sig);
  bool stopped = wait_for_stop(std::chrono::seconds(60));
  done = true;
  early.join();
  std::exit(stopped && called && stop_requested() ? 0 : 1);
}

TEST(StopRequestDeathTest, SigtermAndSigintStopInsteadOfKilling) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(signal_becomes_stop_request(SIGTERM), ::testing::ExitedWithCode(0), "received SIGTERM");
  EXPECT_EXIT(signal_becomes_stop_request(SIGINT), ::testing::ExitedWithCode(0), "received SIGINT");
}

// The watcher cannot hear signals: its thread cannot start (the executor's thread starter refuses),
// or no descriptor is left for the pipe the handler writes into. The start says why, and SIGTERM
// and SIGINT end the process by their default actions instead of staying pending for ever. Were
// they still blocked, the process would wait out the bound and exit with status 3.
enum class NoWatcher { thread_refused, no_descriptors };

void signal_ends_the_process_without_a_watcher(NoWatcher cause, int sig) {
  core::Executor executor = tf::testing::inline_executor();
  std::string expected;
  if (cause == NoWatcher::thread_refused) {
    executor = executor.with_thread_starter(tf::testing::refusing_thread_starter());
    expected = "Resource temporarily unavailable";
  } else {
    const rlimit few{64, 64};
    if (::setrlimit(RLIMIT_NOFILE, &few) != 0) std::exit(4);
    while (::dup(STDERR_FILENO) >= 0) {
    }
    expected = "no pipe for the signals: Too many open files";
  }
  prepare_termination_signals();
  auto started = start_signal_watcher(executor);
  if (started || started.error() != expected) std::exit(2);
  ::kill(::getpid(), sig);
  (void)wait_for_stop(std::chrono::seconds(30));  // only a bound against a hang: no stop comes
  std::exit(3);
}

TEST(StopRequestDeathTest, WithoutAWatcherTheSignalsKeepTheirDefaultActions) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const NoWatcher cause : {NoWatcher::thread_refused, NoWatcher::no_descriptors}) {
    SCOPED_TRACE(static_cast<int>(cause));
    EXPECT_EXIT(signal_ends_the_process_without_a_watcher(cause, SIGTERM), ::testing::KilledBySignal(SIGTERM), "");
    EXPECT_EXIT(signal_ends_the_process_without_a_watcher(cause, SIGINT), ::testing::KilledBySignal(SIGINT), "");
  }
}

// Whether the process runs (a zombie, waiting for whoever reaps it, does not).
bool running(pid_t pid) {
  std::string stat = tf::testing::read_file("/proc/" + std::to_string(pid) + "/stat");
  auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

// The process group a process belongs to (/proc/PID/stat's fifth field); 0 when it is gone.
pid_t group_of(pid_t pid) {
  std::string stat = tf::testing::read_file("/proc/" + std::to_string(pid) + "/stat");
  auto close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(stat.substr(close + 2));
  std::string state;
  pid_t parent = 0;
  pid_t group = 0;
  fields >> state >> parent >> group;
  return group;
}

// A stand-in member of the stack: a sleeper leading a process group of its own, left running (the
// watchdog is what ends it). Ends the process with status 4 when it cannot start.
pid_t start_member() {
  tf::platform::SpawnOptions sleeper;
  sleeper.program = "/bin/sleep";
  sleeper.args = {"1000"};
  sleeper.new_process_group = true;
  auto member = tf::platform::spawn(sleeper);
  if (!member) std::exit(4);
  const pid_t pid = member->pid();
  member->detach();  // still our child, never reaped here: the watchdog signals its group
  return pid;
}

// A process that leads a group of its own and is not our child: the shell that started it has
// ended and been reaped, so it went to whoever adopts orphans. It stands for a stranger that was
// given the pid of a member reaped before its slot was cleared. Its pid, or 0.
pid_t start_stranger_group_leader() {
  tf::platform::SpawnOptions shell;
  shell.program = "/bin/sh";
  shell.args = {"-c", "setsid /bin/sleep 1000 </dev/null >/dev/null 2>&1 & echo $!"};
  auto ran = tf::platform::run_captured(shell);
  if (!ran || !ran->status.success()) return 0;
  const pid_t stranger = std::atoi(ran->output.c_str());
  if (stranger <= 1) return 0;
  if (!tf::testing::eventually([stranger] { return group_of(stranger) == stranger; })) return 0;
  return stranger;
}

// A stop whose carrying out never ends (its callback blocks for good, as a main thread blocked in a
// system call never gets to the stop): the watchdog still hears the second signal, stops the
// member's process group and ends the process at once with 128 + the signal's number. It leaves
// alone the group named by a slot whose leader is no longer our child. The member and the stranger
// write their pids where the test finds them.
void second_signal_ends_a_stuck_stop(int first, int second, const std::string& pid_file) {
  prepare_termination_signals();
  if (!start_signal_watcher(core::Executor::pools())) std::exit(2);
  const pid_t member = start_member();
  const pid_t stranger = start_stranger_group_leader();
  if (stranger == 0) std::exit(5);
  tf::testing::write_file(pid_file, std::to_string(member) + " " + std::to_string(stranger));
  record_member_group(0, static_cast<std::uint32_t>(member));
  record_member_group(1, static_cast<std::uint32_t>(stranger));
  std::atomic<bool> stuck{false};
  on_stop_requested([&stuck] {
    stuck = true;
    for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
  });
  ::kill(::getpid(), first);
  while (!stuck) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ::kill(::getpid(), second);
  std::this_thread::sleep_for(std::chrono::seconds(60));  // only a bound against a hang
  std::exit(3);
}

// Where the member's pid goes: named after the test's process, which is the death test's parent.
std::string member_pid_file(pid_t test_process, int sig) {
  return (std::filesystem::temp_directory_path() /
          ("tf-stuck-stop-" + std::to_string(test_process) + "-" + std::to_string(sig)))
      .string();
}

struct StuckStopCase {
  int first, second, status;
  const char* line;
};

void PrintTo(const StuckStopCase& c, std::ostream* os) { *os << c.line; }

// One death test per case: code after a death test runs in the death test's process as well.
class StuckStopDeathTest : public ::testing::TestWithParam<StuckStopCase> {};

INSTANTIATE_TEST_SUITE_P(Signals, StuckStopDeathTest,
                         ::testing::Values(StuckStopCase{SIGTERM, SIGTERM, 128 + SIGTERM,
                                                         "received SIGTERM again \u2014 members stopped, ending now"},
                                           StuckStopCase{SIGTERM, SIGINT, 128 + SIGINT,
                                                         "received SIGINT again \u2014 members stopped, ending now"}));

TEST_P(StuckStopDeathTest, ASecondSignalEndsItAndStopsTheMembers) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const StuckStopCase& c = GetParam();
  // The statement runs in the death test's own process, a child of this one.
  EXPECT_EXIT(second_signal_ends_a_stuck_stop(c.first, c.second, member_pid_file(::getppid(), c.second)),
              ::testing::ExitedWithCode(c.status), c.line);
  const std::string pid_file = member_pid_file(::getpid(), c.second);
  std::istringstream pids(tf::testing::read_file(pid_file));
  pid_t member = 0;
  pid_t stranger = 0;
  ASSERT_TRUE(pids >> member >> stranger);
  // The group was sent SIGKILL before the line; the member ends as soon as the kernel delivers it.
  EXPECT_TRUE(tf::testing::eventually([&] { return !running(member); }));
  EXPECT_TRUE(running(stranger)) << "a group whose leader is not our child is no member's";
  for (const pid_t pid : {member, stranger}) {
    if (running(pid)) ::kill(pid, SIGKILL);
  }
  std::filesystem::remove(pid_file);
}

// A quit that began without a signal (the window closed) and whose orderly stop never ends: the
// watchdog ends the process past the bound all the same (a test's bound of 1 s), stops the member's
// group and says why. Without begin_stop_bound nothing would end it: status 3 after the wait.
void quit_that_never_ends(const std::string& pid_file) {
  prepare_termination_signals();
  if (!start_signal_watcher(core::Executor::pools(), std::chrono::seconds(1))) std::exit(2);
  const pid_t member = start_member();
  tf::testing::write_file(pid_file, std::to_string(member));
  record_member_group(0, static_cast<std::uint32_t>(member));
  begin_stop_bound();
  begin_stop_bound();                             // a second quit leaves the bound as it was
  (void)wait_for_stop(std::chrono::seconds(60));  // only a bound against a hang: no stop is asked for
  std::exit(3);
}

TEST(StopRequestDeathTest, AQuitWithoutASignalIsBoundedToo) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(quit_that_never_ends(member_pid_file(::getppid(), 0)), ::testing::ExitedWithCode(1),
              "the quit did not end within 1 s \u2014 members stopped, ending now");
  const std::string pid_file = member_pid_file(::getpid(), 0);
  const std::string text = tf::testing::read_file(pid_file);
  ASSERT_FALSE(text.empty());
  const pid_t member = std::stoi(text);
  // The group was sent SIGKILL before the line; the member ends as soon as the kernel delivers it.
  EXPECT_TRUE(tf::testing::eventually([&] { return !running(member); }));
  if (running(member)) ::kill(member, SIGKILL);
  std::filesystem::remove(pid_file);
}

// Standard error is a full pipe that nobody reads, so every write to it waits for ever: the
// watchdog's own lines are given up after a moment and the stop goes on. The second signal still
// ends the process at once; were the watchdog waiting on its first line, the signal would never be
// acted on and the process would end with status 3 after the wait.
void stop_with_a_full_standard_error() {
  int fds[2];
  if (::pipe(fds) != 0) std::exit(4);
  const int flags = ::fcntl(fds[1], F_GETFL);
  ::fcntl(fds[1], F_SETFL, flags | O_NONBLOCK);
  const std::string block(4096, 'x');
  while (::write(fds[1], block.data(), block.size()) > 0) {
  }
  ::fcntl(fds[1], F_SETFL, flags);
  if (::dup2(fds[1], STDERR_FILENO) < 0) std::exit(4);
  prepare_termination_signals();
  if (!start_signal_watcher(core::Executor::pools())) std::exit(2);
  std::atomic<bool> stuck{false};
  on_stop_requested([&stuck] {
    stuck = true;
    for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
  });
  ::kill(::getpid(), SIGTERM);
  for (int i = 0; i < 60000 && !stuck; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  if (!stuck) std::exit(3);
  ::kill(::getpid(), SIGTERM);
  std::this_thread::sleep_for(std::chrono::seconds(60));  // only a bound against a hang
  std::exit(3);
}

TEST(StopRequestDeathTest, AFullStandardErrorDoesNotHoldTheStop) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(stop_with_a_full_standard_error(), ::testing::ExitedWithCode(128 + SIGTERM), "");
}

TEST(StopRequest, CallbackSetAfterTheRequestRunsAtOnce) {
  EXPECT_EXIT(
      {
        request_stop();
        bool called = false;
        on_stop_requested([&] { called = true; });
        std::exit(called && wait_for_stop(std::chrono::seconds(0)) ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace tallowfinch::stack
