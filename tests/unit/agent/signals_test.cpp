// The agent's notifications: what wakes a waiter, what is kept for a later wait, and waiting on
// two at once.

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "nightweave_core/agent/signals.hpp"
#include "nightweave_core/agent_server/agent_state.hpp"

namespace {

using namespace std::chrono_literals;
using nightweave_core::agent::Notify;

void wait_until_waiting(const Notify& n, std::size_t count) {
  while (n.waiting() < count) std::this_thread::yield();
}

TEST(AgentNotify, NotifyWaitersWakesEveryWaiterAndKeepsNothing) {
  Notify n;
  std::optional<std::size_t> a, b;
  std::thread ta([&] { a = Notify::wait_any({&n}, 60s); });
  std::thread tb([&] { b = Notify::wait_any({&n}, 60s); });
  wait_until_waiting(n, 2);
  n.notify_waiters();
  ta.join();
  tb.join();
  EXPECT_EQ(a, 0u);
  EXPECT_EQ(b, 0u);
  // Sent with nobody waiting: a later wait does not see it.
  n.notify_waiters();
  EXPECT_EQ(Notify::wait_any({&n}, 20ms), std::nullopt);
}

TEST(AgentNotify, NotifyOneIsKeptForTheNextWaitOnly) {
  Notify n;
  n.notify_one();
  n.notify_one();  // one permit at most
  EXPECT_EQ(Notify::wait_any({&n}, 0ms), 0u);
  EXPECT_EQ(Notify::wait_any({&n}, 20ms), std::nullopt);
}

TEST(AgentNotify, WaitAnyNamesTheNotificationThatWokeIt) {
  Notify stop, kill;
  std::optional<std::size_t> woken;
  std::thread t([&] { woken = Notify::wait_any({&stop, &kill}, 60s); });
  wait_until_waiting(kill, 1);
  kill.notify_waiters();
  t.join();
  EXPECT_EQ(woken, 1u);
  EXPECT_EQ(stop.waiting(), 0u);
  EXPECT_EQ(kill.waiting(), 0u);

  // A permit stored on the second one is taken at once; the first stays unsignalled.
  stop.notify_waiters();
  kill.notify_one();
  EXPECT_EQ(Notify::wait_any({&stop, &kill}, 60s), 1u);
}

// A subscription calls back where a wait would wake, takes a stored permit at once, and once
// cancelled lets a notify_one pass on to be stored for the next wait.
TEST(AgentNotifySubscription, CallsBackTakesPermitsAndStepsAsideWhenCancelled) {
  Notify stop, kill;
  std::vector<std::size_t> calls;
  {
    Notify::Subscription s({&stop, &kill}, [&](std::size_t i) { calls.push_back(i); });
    EXPECT_EQ(stop.waiting(), 1u);
    EXPECT_EQ(kill.waiting(), 1u);
    kill.notify_waiters();
    stop.notify_waiters();  // too late: the first one won
    EXPECT_EQ(s.fired(), 1u);
    EXPECT_FALSE(s.cancel());
  }
  EXPECT_EQ(calls, std::vector<std::size_t>{1});
  EXPECT_EQ(stop.waiting(), 0u);
  EXPECT_EQ(kill.waiting(), 0u);

  stop.notify_one();
  {
    Notify::Subscription s({&stop, &kill}, [&](std::size_t i) { calls.push_back(i); });
    EXPECT_EQ(s.fired(), 0u);  // the stored permit, taken without a call
    EXPECT_EQ(kill.waiting(), 0u);
  }
  EXPECT_EQ(Notify::wait_any({&stop}, 0ms), std::nullopt);

  {
    Notify::Subscription s({&stop, &kill}, [&](std::size_t i) { calls.push_back(i); });
    EXPECT_TRUE(s.cancel());
    stop.notify_one();
    kill.notify_waiters();
    EXPECT_EQ(s.fired(), std::nullopt);
  }
  EXPECT_EQ(calls, std::vector<std::size_t>{1});
  EXPECT_EQ(Notify::wait_any({&stop}, 0ms), 0u);  // the permit the cancelled one passed by
}

TEST(AgentNotifySubscription, APermitOnALaterNotificationStaysWhenAnEarlierOneHasFired) {
  Notify stop, kill;
  kill.notify_one();
  stop.notify_one();
  {
    Notify::Subscription s({&stop, &kill}, [](std::size_t) {});
    EXPECT_EQ(s.fired(), 0u);
  }
  EXPECT_EQ(Notify::wait_any({&kill}, 0ms), 0u);
}

TEST(AgentNotify, DefaultsStartHealthyAndUnsignalled) {
  auto flag = nightweave_core::agent_server::default_backend_ok();
  EXPECT_TRUE(flag->get());
  auto kill = nightweave_core::agent_server::default_kill_notify();
  EXPECT_EQ(kill->waiting(), 0u);
  EXPECT_EQ(Notify::wait_any({kill.get()}, 0ms), std::nullopt);
  EXPECT_NE(kill, nightweave_core::agent_server::default_kill_notify());
}

}  // namespace
