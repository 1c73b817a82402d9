// The executor's run-and-wait gives the task's result, and says why when there is none: the budget
// ran out, the pool dropped the task, posting it threw or the task threw. Its named threads run.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

#include "core/executor.hpp"
#include "tf/testing/log_capture.hpp"

namespace tallowfinch::core {
namespace {

using namespace std::chrono_literals;
using Kind = RunFailure::Kind;

// A pool that keeps every task until the test runs or drops it.
struct HeldPool {
  std::vector<std::function<void()>> held;
  Executor executor() {
    Spawner hold = [this](std::function<void()> fn) { held.push_back(std::move(fn)); };
    return {hold, hold};
  }
};

Executor on_threads() {
  Spawner spawn = [](std::function<void()> fn) { std::thread(std::move(fn)).detach(); };
  return {spawn, spawn};
}

TEST(Executor, RunAndWaitGivesTheResultWithOrWithoutABudget) {
  const Executor executor = on_threads();
  auto bounded = executor.run_and_wait<int>([] { return 7; }, 30s);
  ASSERT_TRUE(bounded.ok()) << bounded.error().text();
  EXPECT_EQ(bounded.value(), 7);
  auto unbounded = executor.run_and_wait<std::string>([] { return std::string("seven"); }, std::nullopt);
  ASSERT_TRUE(unbounded.ok()) << unbounded.error().text();
  EXPECT_EQ(unbounded.value(), "seven");
}

TEST(Executor, RunAndWaitSaysWhyThereIsNoResult) {
  struct Case {
    const char* what;
    Spawner spawn;
    std::function<int()> task;
    Kind kind;
    std::string text;
  };
  const Spawner drop = [](std::function<void()>) {};
  const Spawner refuse = [](std::function<void()>) { throw std::runtime_error("pool full"); };
  const Spawner inline_run = [](std::function<void()> fn) { fn(); };
  const std::vector<Case> cases = {
      {"dropped unrun", drop, [] { return 1; }, Kind::dropped, "task cancelled before it ran"},
      {"posting throws", refuse, [] { return 1; }, Kind::not_started, "task could not start: pool full"},
      {"the task throws", inline_run, []() -> int { throw std::runtime_error("boom"); }, Kind::failed,
       "task failed: boom"},
      {"the task throws a non-exception", inline_run, []() -> int { throw 3; }, Kind::failed, "task failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Without a budget the wait would hang on a lost task; every case here ends it at once.
    auto r = Executor(c.spawn, c.spawn).run_and_wait<int>(c.task, std::nullopt);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, c.kind);
    EXPECT_EQ(r.error().text(), c.text);
  }
}

TEST(Executor, ABudgetEndsTheWaitAndTheLateTaskFinishesHarmlessly) {
  HeldPool pool;
  bool ran = false;
  {
    auto r = pool.executor().run_and_wait<int>(
        [&] {
          ran = true;
          return 1;
        },
        1ms);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, Kind::timed_out);
  }
  ASSERT_EQ(pool.held.size(), 1u);
  pool.held.front()();  // the caller has gone; the task still runs against what it shares
  EXPECT_TRUE(ran);
  pool.held.clear();
}

TEST(Executor, PostsGoToTheirOwnPool) {
  HeldPool tasks, blockings;
  const Executor executor(tasks.executor().spawner(), blockings.executor().blocking_spawner());
  executor.post([] {});
  executor.post_blocking([] {});
  executor.post_blocking([] {});
  EXPECT_EQ(tasks.held.size(), 1u);
  EXPECT_EQ(blockings.held.size(), 2u);
}

TEST(NamedThread, RunsTheBodyOnAThreadOfItsOwn) {
  tf::testing::LogCapture log;
  std::promise<std::thread::id> ran;
  auto started = start_named_thread("tf-test-thread", [&] { ran.set_value(std::this_thread::get_id()); });
  ASSERT_TRUE(started.ok()) << started.error();
  auto done = ran.get_future();
  ASSERT_EQ(done.wait_for(30s), std::future_status::ready);
  EXPECT_NE(done.get(), std::this_thread::get_id());
  EXPECT_TRUE(log.lines().empty());
}

}  // namespace
}  // namespace tallowfinch::core
