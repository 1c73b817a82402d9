// The worker pool starts threads only as work needs them, never more than its size, and reuses
// idle ones.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stdexcept>

#include "core/worker_pool.hpp"
#include "tf/testing/wait.hpp"

namespace tallowfinch::core {
namespace {

using namespace std::chrono_literals;

TEST(WorkerPool, StartsNoThreadUntilWorkArrivesAndReusesAnIdleOne) {
  WorkerPool pool(4);
  EXPECT_EQ(pool.threads(), 0u);
  for (int i = 0; i < 5; ++i) {
    std::promise<void> ran;
    pool.post([&] { ran.set_value(); });
    ASSERT_EQ(ran.get_future().wait_for(30s), std::future_status::ready);
    // Back to waiting before the next task comes, so that task needs no new thread.
    ASSERT_TRUE(tf::testing::eventually([&] { return pool.idle() == 1; }, 30s));
  }
  EXPECT_EQ(pool.threads(), 1u);
}

TEST(WorkerPool, BusyThreadsGrowThePoolUpToItsSizeAndQueueTheRest) {
  WorkerPool pool(3);
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  std::atomic<int> started{0}, finished{0};
  for (int i = 0; i < 7; ++i) {
    pool.post([&, gate] {
      ++started;
      gate.wait();
      ++finished;
    });
  }
  ASSERT_TRUE(tf::testing::eventually([&] { return started == 3; }, 30s));
  EXPECT_EQ(pool.threads(), 3u);
  EXPECT_EQ(started, 3);  // the other four wait for a thread
  release.set_value();
  ASSERT_TRUE(tf::testing::eventually([&] { return finished == 7; }, 30s));
  EXPECT_EQ(pool.threads(), 3u);
}

TEST(WorkerPool, AThrowingTaskEndsOnlyItself) {
  WorkerPool pool(1);
  pool.post([] { throw std::runtime_error("task failed"); });
  std::promise<void> ran;
  pool.post([&] { ran.set_value(); });
  EXPECT_EQ(ran.get_future().wait_for(30s), std::future_status::ready);
  EXPECT_EQ(pool.threads(), 1u);
}

TEST(WorkerPool, DestructorRunsWhatIsQueued) {
  std::atomic<int> ran{0};
  {
    WorkerPool pool(1);
    std::promise<void> release;
    std::shared_future<void> gate = release.get_future().share();
    pool.post([gate] { gate.wait(); });
    for (int i = 0; i < 3; ++i) pool.post([&] { ++ran; });
    release.set_value();
  }
  EXPECT_EQ(ran, 3);
}

}  // namespace
}  // namespace tallowfinch::core
