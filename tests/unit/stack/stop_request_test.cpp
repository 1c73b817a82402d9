// SIGINT and SIGTERM become a stop request, even when a thread that blocks nothing already exists
// (libraries may start threads of their own before main).
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <atomic>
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
  start_signal_watcher();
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
