// The application's rows on pools sized as the process's: sign-ins that wait for minutes take
// threads of their own, so the login state still answers from the secret store while eight of
// them wait.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>

#include "app/command_rows.hpp"
#include "app/context.hpp"
#include "auth/session_store.hpp"
#include "core/worker_pool.hpp"
#include "tf/testing/held_calls.hpp"
#include "tf/testing/wait.hpp"
#include "tf_fakes/secret_store.hpp"

namespace tallowfinch::app {
namespace {

using namespace std::chrono_literals;

TEST(LongWaits, TheLoginStateAnswersWhileEightSignInsWait) {
  core::WorkerPool tasks(2), blocking(8), waits(4);
  const core::Executor executor = core::executor_over(tasks, blocking, waits);
  auto secrets = std::make_shared<tf_fakes::MemorySecretStore>();
  ASSERT_TRUE(auth::write_keychain_session(*secrets, {"u-1", "o-1", "access", "refresh"}).ok());
  // Every sign-in held in its first call (the identity configuration) until released.
  auto held = std::make_shared<tf::testing::HeldCalls>();
  auth::AuthDeps deps;
  deps.secrets = secrets;
  deps.executor = executor;
  deps.config = [held]() -> auth::IdentityConfig {
    held->enter();
    throw std::runtime_error("released");
  };
  Context ctx = make_context(nullptr, nullptr, nullptr, executor);
  ctx.sessions = std::make_shared<auth::SessionService>(deps);
  const core::CommandTable table(executor, command_rows(ctx));

  std::atomic<int> sign_ins_answered{0};
  for (int i = 0; i < 8; ++i) {
    ASSERT_TRUE(table.dispatch({"begin_social_login", {}, [&](core::Reply) { ++sign_ins_answered; }}));
  }
  ASSERT_TRUE(held->all_inside(8));

  std::promise<core::Reply> state;
  ASSERT_TRUE(table.dispatch({"get_login_state", {}, [&](core::Reply r) { state.set_value(std::move(r)); }}));
  auto answer = state.get_future();
  const bool answered = answer.wait_for(60s) == std::future_status::ready;
  held->release();
  ASSERT_TRUE(answered);
  const core::Reply reply = answer.get();
  ASSERT_TRUE(reply.ok()) << reply.error();
  EXPECT_EQ(reply.value(), R"({"user_id":"u-1","org_id":"o-1"})");

  ASSERT_TRUE(tf::testing::eventually([&] { return sign_ins_answered == 8; }, 30s));
}

}  // namespace
}  // namespace tallowfinch::app
