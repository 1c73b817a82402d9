// Capturing the diagnostic lines: whole lines from any thread, one capture at a time.
#include <gtest/gtest.h>

#include <cstdio>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tf/diag.hpp"
#include "tf/testing/log_capture.hpp"

namespace {

using tf::testing::LogCapture;

// Four threads each log 50 lines while one capture is active.
TEST(LogCapture, WholeLinesFromEveryThreadInEachThreadsOrder) {
  LogCapture log;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 50; ++i) tf::diag::log("thread {} line {}", t, i);
    });
  }
  for (auto& t : threads) t.join();

  const auto lines = log.lines();
  // 4 × 50 = 200, so any lost or merged line changes the count.
  ASSERT_EQ(lines.size(), 200u);
  std::vector<int> next(4, 0);
  for (const auto& l : lines) {
    int t = -1, i = -1;
    // sscanf extracts the thread and line numbers; rebuilding the line from them and comparing
    // exactly then rejects any line that carries text from another thread.
    ASSERT_EQ(std::sscanf(l.c_str(), "[tallowfinch] thread %d line %d\n", &t, &i), 2) << l;
    ASSERT_EQ(l, "[tallowfinch] thread " + std::to_string(t) + " line " + std::to_string(i) + "\n");
    // next[t] counts the lines seen from thread t, so each thread's lines must arrive in order 0
    // to 49 even though the threads interleave.
    EXPECT_EQ(i, next[t]++) << "thread " << t;
  }
}

TEST(LogCapture, TextClearAndStop) {
  LogCapture log;
  tf::diag::line("one");
  tf::diag::line("two");
  EXPECT_EQ(log.text(), "[tallowfinch] one\n[tallowfinch] two\n");
  log.clear();
  EXPECT_TRUE(log.lines().empty());
  tf::diag::line("three");
  // After stop, lines go to standard error and no longer into the capture, so only three stays.
  log.stop();
  tf::diag::line("after the capture (on standard error)");
  EXPECT_EQ(log.lines(), std::vector<std::string>{"[tallowfinch] three\n"});
}

TEST(LogCapture, OneAtATimeAndEachStartsEmpty) {
  {
    LogCapture first;
    tf::diag::line("first");
    // Starting a second capture while one is live throws std::logic_error.
    EXPECT_THROW(LogCapture{}, std::logic_error);
    EXPECT_EQ(first.lines(), std::vector<std::string>{"[tallowfinch] first\n"});  // the refused one took nothing
  }
  // Once the first capture is destroyed a new one may start, and it holds none of the earlier
  // lines.
  LogCapture second;
  EXPECT_TRUE(second.lines().empty());
  tf::diag::line("second");
  EXPECT_EQ(second.lines(), std::vector<std::string>{"[tallowfinch] second\n"});
}

}  // namespace
