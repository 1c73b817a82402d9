// The session's item in the secret store and the budgeted read, against in-memory stores.

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "auth/session_store.hpp"
#include "tf/testing/log_capture.hpp"
#include "tf_fakes/secret_store.hpp"

namespace {

using namespace tallowfinch::auth;
using tf_fakes::Behaviour;
using tf_fakes::MemorySecretStore;
using tf_fakes::Op;

// Runs each blocking call on a detached thread, like the blocking pool.
tallowfinch::core::Executor thread_spawner() {
  // Exercises the session's item in the secret store against in-memory fakes: writing, reading and
  // deleting it, leaving unreadable items in place, and passing store errors through. It also
  // covers read_session_with_budget, which runs the store read through an executor and gives up
  // after a time budget. The fake store can refuse, block one operation until released, and count
  // calls per operation. LogCapture collects the lines logged during a test, so each budget case
  // checks both the result and the exact log.
  const tallowfinch::core::Spawner on_a_thread = [](std::function<void()> fn) { std::thread(std::move(fn)).detach(); };
  return {on_a_thread, on_a_thread};
}

const TarnidSession kSession{"user-1", "org-1", "access-1", "refresh-1"};

TEST(SessionItem, WriteReadDelete) {
  MemorySecretStore store;
  // An empty store reads as no session, and deleting when nothing is stored still succeeds.
  EXPECT_FALSE(read_keychain_session(store).has_value());
  EXPECT_TRUE(delete_keychain_session(store).ok());  // nothing stored is success

  ASSERT_TRUE(write_keychain_session(store, kSession).ok());
  // The stored bytes are exactly the compact JSON the session writer produces for kSession.
  EXPECT_EQ(store.peek("com.olvendra.tallowfinch", "tarnid-session"),
            std::optional<std::string>(
                R"({"user_id":"user-1","org_id":"org-1","access_token":"access-1","refresh_token":"refresh-1"})"));
  EXPECT_EQ(read_keychain_session(store), std::optional<TarnidSession>(kSession));
  EXPECT_TRUE(session_is_stored(store));
  ASSERT_TRUE(delete_keychain_session(store).ok());
  EXPECT_FALSE(session_is_stored(store));
}

TEST(SessionItem, UnreadableItemsAreNoSessionAndStay) {
  // The items are not JSON, lack a key, hold a null, or hold the invalid byte FF in a value.
  const char* items[] = {"not json", R"({"user_id":"u","org_id":"o","access_token":"a"})",
                         R"({"user_id":"u","org_id":"o","access_token":"a","refresh_token":null})",
                         "{\"user_id\":\"\xff\",\"org_id\":\"o\",\"access_token\":\"a\",\"refresh_token\":\"r\"}"};
  for (const char* item : items) {
    MemorySecretStore store;
    store.put(kSessionService, kSessionAccount, item);
    EXPECT_FALSE(read_keychain_session(store).has_value()) << item;
    // An unreadable item counts as no session but is left in the store unchanged, not deleted.
    EXPECT_EQ(store.peek(kSessionService, kSessionAccount), std::optional<std::string>(item));
  }
}

TEST(SessionItem, StoreFailuresCarryTheStoreDescription) {
  // Against a refusing store, write and delete return errors that show the store's own description
  // after a fixed prefix. The read has no error channel, so a refusal there is simply no session.
  MemorySecretStore store(Behaviour::refuse);
  store.refuse_with(tf::platform::secret_no_access("locked"));
  auto w = write_keychain_session(store, kSession);
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(w.error().display(), "Couldn't access platform secure storage: locked");
  auto d = delete_keychain_session(store);
  ASSERT_FALSE(d.ok());
  EXPECT_EQ(d.error().display(), "Couldn't access platform secure storage: locked");
  EXPECT_FALSE(read_keychain_session(store).has_value());
}

TEST(BudgetedRead, AnswersWithinTheBudgetWithoutLogging) {
  tf::testing::LogCapture log;
  auto store = std::make_shared<MemorySecretStore>();
  EXPECT_FALSE(read_session_with_budget(store, thread_spawner()).has_value());
  ASSERT_TRUE(write_keychain_session(*store, kSession).ok());
  // Within the budget, both an empty store and a stored session come back as they are, and nothing
  // is logged.
  EXPECT_EQ(read_session_with_budget(store, thread_spawner()), std::optional<TarnidSession>(kSession));
  EXPECT_TRUE(log.lines().empty());
}

TEST(BudgetedRead, BlockedStoreCountsAsNoSessionAfterTheBudget) {
  tf::testing::LogCapture log;
  auto store = std::make_shared<MemorySecretStore>();
  ASSERT_TRUE(write_keychain_session(*store, kSession).ok());
  // Once the find blocks, the call waits out the default budget, reported as 5000 ms in the log
  // line, and then answers no session.
  store->behave(Op::find, Behaviour::block);
  EXPECT_FALSE(read_session_with_budget(store, thread_spawner()).has_value());
  EXPECT_EQ(log.lines(),
            std::vector<std::string>{
                "[tallowfinch] login_keychain_read_blocked budget_ms=5000 "
                "reason=os_keychain_read_did_not_return likely_cause=keychain_acl_prompt_or_locked_keychain "
                "impact=boot_falls_back_to_login_screen boot_gated=false\n"});
  // A second call while the first read still hangs starts another read.
  EXPECT_FALSE(read_session_with_budget(store, thread_spawner(), std::chrono::milliseconds(50)).has_value());
  EXPECT_TRUE(store->wait_blocked(2));
  // The find count of two shows that the second call started a fresh read rather than joining the
  // hung one; release() then lets both blocked reads return.
  EXPECT_EQ(store->calls(Op::find), 2);
  store->release();
}

TEST(BudgetedRead, DroppedTaskIsLoggedThenCountsAsBlocked) {
  tf::testing::LogCapture log;
  auto store = std::make_shared<MemorySecretStore>();
  // The task is never run, so the call logs the task failure first. It then still waits out the
  // 100 ms budget and logs the read as blocked.
  const tallowfinch::core::Spawner drop = [](std::function<void()>) {};  // a pool that drops the task
  EXPECT_FALSE(read_session_with_budget(store, tallowfinch::core::Executor(drop, drop), std::chrono::milliseconds(100))
                   .has_value());
  auto lines = log.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].starts_with("[tallowfinch] login_keychain_read_task_failed reason=")) << lines[0];
  EXPECT_TRUE(lines[1].starts_with("[tallowfinch] login_keychain_read_blocked budget_ms=100 ")) << lines[1];
}

}  // namespace
