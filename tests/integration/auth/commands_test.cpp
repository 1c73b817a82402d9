// The sign-in commands as the command table runs them: replies carry no tokens, errors are the
// plain texts. Runs with the Secret Service of a private D-Bus session.

#include <gtest/gtest.h>

#include "auth/commands.hpp"
#include "identity_fakes.hpp"
#include "tf/platform/secret_service.hpp"
#include "tf_fakes/secret_store.hpp"

namespace {

using namespace tallowfinch::core;
using namespace tallowfinch::auth;

// The reply callback writes "ok <value>" or "error <text>" into out. Reading out right after
// dispatch relies on an executor that runs each task in place, as the table below is given.
std::string dispatch(const CommandTable& table, std::string name, tf::json::Value args) {
  std::string out;
  Call call;
  call.name = std::move(name);
  call.args.object = std::move(args);
  call.respond = [&](Reply r) { out = r.ok() ? "ok " + r.value() : "error " + r.error(); };
  EXPECT_TRUE(table.dispatch(std::move(call)));
  return out;
}

TEST(AuthCommands, RowsAsTheTableRunsThem) {
  // Each task runs on the calling thread, so every reply is in before dispatch returns.
  const Spawner run_here = [](std::function<void()> fn) { fn(); };
  const Executor executor(run_here, run_here);
  // The service start-up makes, on the system secret store.
  auto service = std::make_shared<SessionService>(default_auth_deps(executor));
  // begin_social_login takes two optional string arguments, read from the keys "connection" and
  // "loginHint".
  CommandTable table(executor,
                     {task(
                          "begin_social_login",
                          [service](std::optional<std::string> connection, std::optional<std::string> login_hint) {
                            return begin_social_login_cmd(*service, connection, login_hint);
                          },
                          optional<std::string>("connection"), optional<std::string>("loginHint")),
                      task("refresh_session", [service] { return refresh_session_cmd(*service); }),
                      task("get_login_state", [service] { return get_login_state_cmd(*service); }),
                      task("logout", [service] { return logout_cmd(*service); })});
  // With nothing stored, the login state is null, refresh reports that there is no session, and
  // logout still succeeds.
  EXPECT_EQ(dispatch(table, "get_login_state", tf::json::Value::object()), "ok null");
  EXPECT_EQ(dispatch(table, "refresh_session", tf::json::Value::object()), "error no stored session to refresh");
  EXPECT_EQ(dispatch(table, "logout", tf::json::Value::object()), "ok null");
  // A number where a string is expected is rejected while the arguments are decoded, before the
  // command runs.
  EXPECT_TRUE(
      dispatch(table, "begin_social_login", {{"connection", 5}}).starts_with("error invalid args `connection`"));

  // Written straight into the system store behind the service; the login state that follows
  // carries only the two ids, never the tokens.
  ASSERT_TRUE(
      write_keychain_session(*tf::platform::system_secret_store(), {"u-1", "o-1", "secret-access", "secret-refresh"})
          .ok());
  EXPECT_EQ(dispatch(table, "get_login_state", tf::json::Value::object()), R"(ok {"user_id":"u-1","org_id":"o-1"})");
  EXPECT_EQ(dispatch(table, "logout", tf::json::Value::object()), "ok null");
  EXPECT_EQ(dispatch(table, "get_login_state", tf::json::Value::object()), "ok null");
}

// The fake accepts "r0" and rotates it. The command's JSON reply holds only the ids, while the
// store behind it now keeps the new refresh token.
TEST(AuthCommands, RefreshReplyLeavesTokensOut) {
  tf_fakes::FakeIdentityService service;
  service.accept_refresh_token("r0");
  auto store = std::make_shared<tf_fakes::MemorySecretStore>();
  ASSERT_TRUE(write_keychain_session(*store, {"u-2", "o-2", "a0", "r0"}).ok());
  AuthDeps d;
  d.secrets = store;
  // Tasks run on detached threads here, unlike the in-place executor of the table test.
  const tallowfinch::core::Spawner on_a_thread = [](std::function<void()> fn) { std::thread(std::move(fn)).detach(); };
  d.executor = tallowfinch::core::Executor(on_a_thread, on_a_thread);
  // The config callable hands the fake's base URL to the service on each call.
  d.config = [url = service.base_url()] { return IdentityConfig{"x", "y", url, url, ""}; };
  SessionService auth(d);
  auto r = refresh_session_cmd(auth);
  ASSERT_TRUE(r.ok()) << r.error().display();
  EXPECT_EQ(r.value(), R"({"user_id":"u-2","org_id":"o-2"})");
  EXPECT_EQ(read_keychain_session(*store)->refresh_token, "refresh-1");
}

}  // namespace
