// SIGINT and SIGTERM become a stop request, even when a thread that blocks nothing already exists
// (libraries may start threads of their own before main).
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>

#include "stack/stop_request.hpp"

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

// The watcher's thread cannot start (the executor's thread starter refuses): the start says why,
// and SIGTERM and SIGINT end the process by their default actions instead of staying pending for
// ever. Were they still blocked, the process would wait out the bound and exit with status 3.
void signal_ends_the_process_without_a_watcher(int sig) {
  prepare_termination_signals();
  const core::Spawner run_here = [](std::function<void()> fn) { fn(); };
  const core::Executor refusing =
      core::Executor(run_here, run_here)
          .with_thread_starter([](std::string, std::function<void()>) -> tf::Status<std::string> {
            return tf::err(std::string("Resource temporarily unavailable"));
          });
  auto started = start_signal_watcher(refusing);
  if (started || started.error() != "Resource temporarily unavailable") std::exit(2);
  ::kill(::getpid(), sig);
  (void)wait_for_stop(std::chrono::seconds(30));  // only a bound against a hang: no stop comes
  std::exit(3);
}

TEST(StopRequestDeathTest, WithoutAWatcherTheSignalsKeepTheirDefaultActions) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(signal_ends_the_process_without_a_watcher(SIGTERM), ::testing::KilledBySignal(SIGTERM), "");
  EXPECT_EXIT(signal_ends_the_process_without_a_watcher(SIGINT), ::testing::KilledBySignal(SIGINT), "");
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
