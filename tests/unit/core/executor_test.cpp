// The executor's run-and-wait gives the task's result, and says why when there is none: the budget
// ran out, the pool dropped the task, posting it threw or the task threw. Its named threads run.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "core/executor.hpp"
#include "core/worker_pool.hpp"
#include "tf/testing/log_capture.hpp"
#include "tf/testing/wait.hpp"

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

// The application's pools, sized as the process's are: a budgeted read answers its real value
// however the blocking pool is taken, because its task runs on the waits pool. Each case holds
// the blocking pool's threads (or long waits' threads) in held tasks, then asks for an instant
// read from one or more blocking threads; the budget is only the bound on a wait that would
// otherwise time out.
TEST(Executor, ABudgetedReadAnswersWhateverHoldsTheBlockingPool) {
  struct Case {
    const char* what;
    int held_blocking;  // blocking tasks held for the whole case
    int held_long;      // long waits held for the whole case
    int readers;        // blocking tasks that each make a budgeted read
  };
  const Case cases[] = {
      {"every blocking thread but one busy", 7, 0, 1},
      {"every blocking thread reading at once", 0, 0, 8},
      {"eight long waits under way", 0, 8, 1},
      {"eight long waits and seven blocking tasks", 7, 8, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    WorkerPool tasks(2), blocking(8), waits(4);
    const Executor executor = executor_over(tasks, blocking, waits);
    std::promise<void> release;
    const std::shared_future<void> held = release.get_future().share();
    std::atomic<int> holding{0};
    auto hold = [held, &holding] {
      ++holding;
      held.wait();
    };
    for (int i = 0; i < c.held_blocking; ++i) executor.post_blocking(hold);
    for (int i = 0; i < c.held_long; ++i) executor.post_long(hold);
    ASSERT_TRUE(tf::testing::eventually([&] { return holding == c.held_blocking + c.held_long; }, 30s));

    std::vector<std::future<tf::Result<int, RunFailure>>> reads;
    for (int i = 0; i < c.readers; ++i) {
      auto answer = std::make_shared<std::promise<tf::Result<int, RunFailure>>>();
      reads.push_back(answer->get_future());
      executor.post_blocking(
          [&executor, answer, i] { answer->set_value(executor.run_and_wait<int>([i] { return i; }, 30s)); });
    }
    for (int i = 0; i < c.readers; ++i) {
      ASSERT_EQ(reads[i].wait_for(60s), std::future_status::ready);
      auto r = reads[i].get();
      ASSERT_TRUE(r.ok()) << r.error().text();
      EXPECT_EQ(r.value(), i);
    }
    release.set_value();  // the held tasks touch nothing of the case after this
  }
}

// A task of the waits pool that waits on another read runs it inline: with one waits thread, the
// nested read would otherwise wait behind itself until its budget ran out.
TEST(Executor, AReadInsideAReadRunsInline) {
  WorkerPool tasks(1), blocking(1), waits(1);
  const Executor executor = executor_over(tasks, blocking, waits);
  auto outer = executor.run_and_wait<int>(
      [&executor] {
        auto inner = executor.run_and_wait<int>([] { return 6; }, 30s);
        return inner.ok() ? inner.value() + 1 : -1;
      },
      60s);
  ASSERT_TRUE(outer.ok()) << outer.error().text();
  EXPECT_EQ(outer.value(), 7);
}

// A long wait runs on a thread of its own and takes none of the blocking pool's.
TEST(Executor, ALongWaitGetsAThreadOfItsOwn) {
  WorkerPool blocking(1);
  std::promise<std::thread::id> ran;
  start_long_wait([&] { ran.set_value(std::this_thread::get_id()); }, blocking);
  auto on = ran.get_future();
  ASSERT_EQ(on.wait_for(30s), std::future_status::ready);
  EXPECT_NE(on.get(), std::this_thread::get_id());
  EXPECT_EQ(blocking.threads(), 0u);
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
