// Session refresh, login state, logout and the refresh worker against the identity service
// stand-in, with in-memory secret stores.

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "auth/session_service.hpp"
#include "identity_fakes.hpp"
#include "tf/testing/log_capture.hpp"
#include "tf_fakes/secret_store.hpp"

namespace {

using namespace std::chrono_literals;
using namespace tallowfinch::auth;
using tf_fakes::Behaviour;
using tf_fakes::MemorySecretStore;
using tf_fakes::Op;
using tf_fakes::ServiceSwitches;

// Starts from default switches and lets the caller change only the fields a case needs.
ServiceSwitches switches(std::function<void(ServiceSwitches&)> f) {
  ServiceSwitches s;
  f(s);
  return s;
}

// Its refresh token "refresh-0" is the one SetUp tells the fake to accept.
const TarnidSession kStored{"user-7", "org-7", "access-0", "refresh-0"};

class Refresh : public ::testing::Test {
 public:
  // Each test starts with kStored in the store and the fake accepting its refresh token.
  void SetUp() override {
    service_.accept_refresh_token("refresh-0");
    ASSERT_TRUE(write_keychain_session(*store_, kStored).ok());
  }
  // Opening the gate lets any refresh still held there finish before the fixture's members are
  // destroyed.
  void TearDown() override { gate_.open(); }

  // How the service's budgeted reads of the stored session run: done before the wait for them
  // begins (so a read is never outwaited by its budget, however slow the machine), or on a thread
  // of their own (for a store that blocks, which only the budget ends).
  enum class Reads { done_before_the_wait, on_a_thread };

  // identity_url replaces the fake's URL when given, and an empty string gives the service no
  // identity URL at all. Every read of the stored session gets a 300 ms budget.
  std::unique_ptr<SessionService> make(std::optional<std::string> identity_url = std::nullopt,
                                       Reads reads = Reads::done_before_the_wait) {
    AuthDeps d;
    d.secrets = store_;
    const tallowfinch::core::Spawner on_a_thread = [](std::function<void()> fn) {
      std::thread(std::move(fn)).detach();
    };
    const tallowfinch::core::Spawner in_place = [](std::function<void()> fn) { fn(); };
    d.executor = tallowfinch::core::Executor(on_a_thread, on_a_thread)
                     .with_waits(reads == Reads::on_a_thread ? on_a_thread : in_place);
    IdentityConfig c{"unused.example", "client", identity_url.value_or(service_.base_url()), "", ""};
    d.config = [c] { return c; };
    d.read_budget = 300ms;
    d.http_timeout = 10s;
    return std::make_unique<SessionService>(d);
  }

  std::optional<TarnidSession> stored() { return read_keychain_session(*store_); }

  // Members are destroyed in reverse order, so gate_ outlives service_, which may still hold a
  // pointer to it through refresh_gate.
  tf_fakes::Gate gate_;
  tf_fakes::FakeIdentityService service_;
  std::shared_ptr<MemorySecretStore> store_ = std::make_shared<MemorySecretStore>();
};

// One request, carrying the old refresh token as JSON and no Authorization header, rotates both
// tokens, and the store then matches the result.
TEST_F(Refresh, RotatedTokensReplaceBoth) {
  auto auth = make();
  auto r = auth->refresh_session();
  ASSERT_TRUE(r.ok()) << r.error().display();
  EXPECT_EQ(r.value(), (TarnidSession{"user-7", "org-7", "access-1", "refresh-1"}));
  EXPECT_EQ(stored(), std::optional<TarnidSession>(r.value()));
  auto sent = service_.requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].body, R"({"refresh_token":"refresh-0"})");
  EXPECT_EQ(sent[0].header("Content-Type"), "application/json");
  EXPECT_EQ(sent[0].header("Authorization"), "");
}

// Both a missing and a null refresh token in the reply keep "refresh-0", while the access token
// still changes.
TEST_F(Refresh, WithoutANewRefreshTokenTheOldOneStays) {
  for (bool null_token : {false, true}) {
    service_.set(switches([&](ServiceSwitches& s) {
      s.rotate = false;
      s.null_refresh_token = null_token;
    }));
    auto auth = make();
    auto r = auth->refresh_session();
    ASSERT_TRUE(r.ok()) << r.error().display();
    EXPECT_EQ(r->refresh_token, "refresh-0");
    EXPECT_NE(r->access_token, "access-0");
    EXPECT_EQ(stored(), std::optional<TarnidSession>(r.value()));
  }
}

TEST_F(Refresh, FailureTable) {
  // The server stops as the lambda returns, so its URL names a port no one serves any longer.
  const std::string closed = [] {
    tf_fakes::HttpServer s([](const tf_fakes::HttpRequest&) { return tf_fakes::HttpReply{}; });
    return s.base_url();
  }();
  struct Case {
    const char* name;
    ServiceSwitches sw;
    std::string identity_url;
    std::string error;
    bool deleted;
  };
  // Only the 401 deletes the stored session. Other statuses, bad bodies, a missing URL ("-" here,
  // since an empty field means the fake's URL) and an unreachable server all keep kStored.
  const Case cases[] = {
      {"unknown refresh token", switches([](auto& s) { s.refresh_status = 401; }), "",
       "session expired \xE2\x80\x94 please sign in again", true},
      {"server error", switches([](auto& s) { s.refresh_status = 500; }), "",
       "session refresh failed: HTTP 500 Internal Server Error", false},
      {"odd status", switches([](auto& s) { s.refresh_status = 302; }), "", "session refresh failed: HTTP 302 Found",
       false},
      {"reply without access token", switches([](auto& s) { s.refresh_body = R"({"refresh_token":"x"})"; }), "",
       "error decoding response body", false},
      {"reply not JSON", switches([](auto& s) { s.refresh_body = "<html>"; }), "", "error decoding response body",
       false},
      {"no identity URL", {}, "-", "builder error", false},
      {"unreachable", {}, closed, "error sending request for url (" + closed + "/v1/auth/refresh)", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Written again for every case, since the 401 case deletes it.
    ASSERT_TRUE(write_keychain_session(*store_, kStored).ok());
    service_.set(c.sw);
    auto auth = c.identity_url.empty() ? make() : make(c.identity_url == "-" ? "" : c.identity_url);
    auto r = auth->refresh_session();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().display(), c.error);
    EXPECT_EQ(stored(), c.deleted ? std::nullopt : std::optional<TarnidSession>(kStored));
    if (c.deleted) {
      EXPECT_EQ(auth->get_login_state(), std::nullopt);
    }
  }
}

// With nothing stored, no request reaches the fake.
TEST_F(Refresh, NothingStoredSendsNothing) {
  ASSERT_TRUE(delete_keychain_session(*store_).ok());
  auto auth = make();
  auto r = auth->refresh_session();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().display(), "no stored session to refresh");
  EXPECT_TRUE(service_.requests().empty());
}

// A blocked find on its own thread is ended only by the 300 ms budget and is treated as no
// session. Refresh and get_login_state each make one budgeted read, hence two log lines.
TEST_F(Refresh, BlockedStoreReadCountsAsNoSessionWithinItsBudget) {
  tf::testing::LogCapture log;
  store_->behave(Op::find, Behaviour::block);
  auto auth = make(std::nullopt, Reads::on_a_thread);
  auto r = auth->refresh_session();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().display(), "no stored session to refresh");
  EXPECT_EQ(auth->get_login_state(), std::nullopt);
  EXPECT_TRUE(service_.requests().empty());
  auto lines = log.lines();
  ASSERT_EQ(lines.size(), 2u);
  for (const auto& l : lines) EXPECT_TRUE(l.starts_with("[tallowfinch] login_keychain_read_blocked budget_ms=300 "));
  // Unblocks the reader thread that was left waiting in the store.
  store_->release();
}

// The fake holds the first request at the gate. Once one has arrived, opening the gate shows the
// second refresh was sent only after the first had stored "refresh-1", so the chain ends at
// "refresh-2", which a further refresh still accepts.
TEST_F(Refresh, ConcurrentRefreshesWithRotationKeepTheUserSignedIn) {
  auto auth = make();
  gate_.close();
  service_.set(switches([&](ServiceSwitches& s) { s.refresh_gate = &gate_; }));
  auto first = std::async(std::launch::async, [&] { return auth->refresh_session(); });
  auto second = std::async(std::launch::async, [&] { return auth->refresh_session(); });
  ASSERT_TRUE(gate_.wait_for_arrivals(1));
  gate_.open();
  auto a = first.get(), b = second.get();
  ASSERT_TRUE(a.ok()) << a.error().display();
  ASSERT_TRUE(b.ok()) << b.error().display();
  // One after the other: the second sent the token the first received.
  auto sent = service_.requests();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].body, R"({"refresh_token":"refresh-0"})");
  EXPECT_EQ(sent[1].body, R"({"refresh_token":"refresh-1"})");
  auto now = stored();
  ASSERT_TRUE(now.has_value());
  EXPECT_EQ(now->refresh_token, "refresh-2");
  EXPECT_TRUE(auth->refresh_session().ok());  // still signed in
}

// Logout happens while the refresh reply is held at the gate; that reply is not written back
// afterwards, and the refresh reports no stored session.
TEST_F(Refresh, LogoutDuringARefreshWins) {
  auto auth = make();
  gate_.close();
  service_.set(switches([&](ServiceSwitches& s) { s.refresh_gate = &gate_; }));
  auto refreshing = std::async(std::launch::async, [&] { return auth->refresh_session(); });
  ASSERT_TRUE(gate_.wait_for_arrivals(1));
  ASSERT_TRUE(auth->logout().ok());
  gate_.open();
  auto r = refreshing.get();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().display(), "no stored session to refresh");
  EXPECT_EQ(stored(), std::nullopt);
  EXPECT_EQ(auth->get_login_state(), std::nullopt);
}

TEST_F(Refresh, ExpiryAfterALogoutDeletesNothingNew) {
  // A 401 that arrives after logout must not delete what was stored since.
  auto auth = make();
  gate_.close();
  service_.set(switches([&](ServiceSwitches& s) {
    s.refresh_gate = &gate_;
    s.refresh_status = 401;
  }));
  auto refreshing = std::async(std::launch::async, [&] { return auth->refresh_session(); });
  ASSERT_TRUE(gate_.wait_for_arrivals(1));
  ASSERT_TRUE(auth->logout().ok());
  const TarnidSession other{"user-8", "org-8", "a", "r"};
  ASSERT_TRUE(write_keychain_session(*store_, other).ok());  // stored by someone else meanwhile
  // The 401 is let through only after logout and the other write have both finished.
  gate_.open();
  auto r = refreshing.get();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().display(), "session expired \xE2\x80\x94 please sign in again");
  EXPECT_EQ(stored(), std::optional<TarnidSession>(other));
}

// A refused write surfaces the store's error, and the session read before the refresh stays as it
// was.
TEST_F(Refresh, StoreWriteFailureKeepsTheOldSession) {
  store_->behave(Op::set, Behaviour::refuse);
  auto auth = make();
  auto r = auth->refresh_session();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().display(), "Platform secure storage failure: refused by the test store");
  EXPECT_EQ(stored(), std::optional<TarnidSession>(kStored));
}

// A second logout with nothing stored also succeeds. A refused remove is still reported, so logout
// goes to the store even when it is empty.
TEST_F(Refresh, LogoutAndLoginState) {
  auto auth = make();
  EXPECT_EQ(auth->get_login_state(), std::optional<TarnidSession>(kStored));
  EXPECT_TRUE(auth->logout().ok());
  EXPECT_TRUE(auth->logout().ok());
  EXPECT_EQ(auth->get_login_state(), std::nullopt);
  store_->behave(Op::remove, Behaviour::refuse);
  auto refused = auth->logout();
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().display(), "Platform secure storage failure: refused by the test store");
}

// The sleep callback gets each wait and returns whether to go on. two_passes allows two rounds:
// two refreshes, two waits of 43200 s, and "refresh-2" stored.
TEST_F(Refresh, WorkerPasses) {
  tf::testing::LogCapture log;
  auto auth = make();
  std::vector<std::chrono::seconds> sleeps;
  auto two_passes = [&](std::chrono::seconds s) {
    sleeps.push_back(s);
    return sleeps.size() < 2;
  };
  auth->session_refresh_worker(two_passes);
  EXPECT_EQ(sleeps, (std::vector<std::chrono::seconds>{43200s, 43200s}));
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"[tallowfinch] tarnid session refreshed\n",
                                                   "[tallowfinch] tarnid session refreshed\n"}));
  EXPECT_EQ(stored()->refresh_token, "refresh-2");

  service_.set(switches([](ServiceSwitches& s) { s.refresh_status = 500; }));
  sleeps.clear();
  // The comma records the wait and then returns false, so this run makes a single pass, and the
  // 500 is logged as skipped.
  auth->session_refresh_worker([&](std::chrono::seconds s) { return sleeps.push_back(s), false; });
  EXPECT_EQ(log.lines().back(),
            "[tallowfinch] session refresh skipped: session refresh failed: HTTP 500 Internal Server Error\n");

  ASSERT_TRUE(auth->logout().ok());
  const std::size_t before = service_.requests().size();
  auth->session_refresh_worker([](std::chrono::seconds) { return false; });
  // Three lines in all: the two refreshes and the one skip from the runs above.
  EXPECT_EQ(service_.requests().size(), before);  // nothing stored: no request, no line
  EXPECT_EQ(log.lines().size(), 3u);
}

}  // namespace
