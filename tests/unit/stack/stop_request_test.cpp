// SIGINT and SIGTERM become a stop request, even when a thread that blocks nothing already exists
// (libraries may start threads of their own before main).
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include "stack/stop_request.hpp"
#include "tf/testing/fake_app.hpp"
#include "tf/testing/thread_start.hpp"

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
