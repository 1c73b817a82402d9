// The browser sign-in end to end: the stand-in browser registered as the default https handler,
// the identity provider over TLS with a throw-away CA, the identity service, the fixed loopback
// ports (private network namespace) and the Secret Service of a private D-Bus session.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "auth/session_service.hpp"
#include "identity_fakes.hpp"
#include "tf/platform/open_url.hpp"
#include "tf/platform/secret_service.hpp"
#include "tf/testing/files.hpp"
#include "tf/testing/wait.hpp"
#include "tf_fakes/fake_browser.hpp"
#include "tf_fakes/secret_store.hpp"
#include "tf_fakes/test_ca.hpp"

namespace {

using namespace std::chrono_literals;
using namespace tallowfinch::auth;
using tf_fakes::Behaviour;
using tf_fakes::MemorySecretStore;

template <class S, class F>
S with(F f) {
  S s;
  f(s);
  return s;
}

// The provider fixture is given this id, and the token-exchange test below expects it verbatim in
// the form body.
constexpr const char* kClientId = "Kq7TmW2xLp4NvB8zRc3JhF6dYs1GaE5u";
// SetUp seeds this session into the memory store, so each failure case can check that a failed
// sign-in left it unchanged.
const TarnidSession kOldSession{"old-user", "old-org", "old-access", "old-refresh"};

// The browser writes its log on its own after it follows the redirect, so this polls for up to 20
// seconds. If the file never appears it returns a marker text, and the EXPECT_EQ then shows that
// text instead of failing on a missing file.
std::string read_file_when_present(const std::string& path) {
  if (!tf::testing::eventually([&] { return std::filesystem::exists(path); }, 20s)) return "(browser wrote nothing)";
  return tf::testing::read_file(path);
}

class SignIn : public ::testing::Test {
 public:
  // Runs once for the whole suite. The CA is made first because SSL_CERT_FILE points at its
  // certificate and the browser log lives in its directory. Setting the variable lets TLS
  // verification accept the test servers' certificates.
  static void SetUpTestSuite() {
    ca_ = new tf_fakes::TestCa(tf_fakes::make_test_ca());
    setenv("SSL_CERT_FILE", ca_->ca_cert.c_str(), 1);
    browser_log_ = ca_->dir + "/browser.log";
    browser_home_ = new tf_fakes::FakeBrowserHome(tf_fakes::install_fake_browser({TF_FAKE_BROWSER, browser_log_}));
  }
  // The browser is removed before the CA, because the CA removal takes the directory that holds
  // the browser log. Both objects are deleted only after their files are gone.
  static void TearDownTestSuite() {
    tf_fakes::remove_fake_browser(*browser_home_);
    tf_fakes::remove_test_ca(*ca_);
    delete browser_home_;
    delete ca_;
  }

  // The log from the previous test is removed so read_file_when_present cannot read an old page.
  // The browser mode goes back to "follow" because setenv changes persist across the process and
  // some tests change it. A new provider and service per test start with no recorded requests and
  // no switches set. FailureTable also calls this once per case.
  void SetUp() override {
    std::filesystem::remove(browser_log_);
    setenv("TF_FAKE_BROWSER_MODE", "follow", 1);
    provider_ = std::make_unique<tf_fakes::FakeIdentityProvider>(ca_->server_files(), kClientId);
    service_ = std::make_unique<tf_fakes::FakeIdentityService>("id-token-of-the-user", ca_->server_files());
    memory_ = std::make_shared<MemorySecretStore>();
    ASSERT_TRUE(write_keychain_session(*memory_, kOldSession).ok());
  }

  // Builds the dependencies for a SessionService. The spawner runs each task on a detached thread
  // and serves as both arguments of the Executor. The secret store is swapped for the one given,
  // and the config points at the provider domain and uses the service base URL for both URL
  // fields.
  AuthDeps deps(SecretStorePtr store) {
    const tallowfinch::core::Spawner on_a_thread = [](std::function<void()> fn) {
      std::thread(std::move(fn)).detach();
    };
    AuthDeps d = default_auth_deps(tallowfinch::core::Executor(on_a_thread, on_a_thread));
    d.secrets = std::move(store);
    IdentityConfig config{provider_->domain(), kClientId, service_->base_url(), service_->base_url(),
                          std::string(kScope)};
    // The lambda captures the config by value. The FailureTable cases edit a copy and install a
    // new lambda rather than mutating this one.
    d.config = [config] { return config; };
    // The callback bound is 20 seconds here; the timeout case shortens it so that case does not
    // wait the full bound.
    d.callback.bound = 20s;
    d.callback.read_limit = 2s;
    return d;
  }

  std::optional<TarnidSession> memory_session() { return read_keychain_session(*memory_); }

  // These static fields are shared by every test in the suite. SetUpTestSuite and
  // TearDownTestSuite own them through raw pointers.
  static tf_fakes::TestCa* ca_;
  static tf_fakes::FakeBrowserHome* browser_home_;
  static std::string browser_log_;
  std::unique_ptr<tf_fakes::FakeIdentityProvider> provider_;
  std::unique_ptr<tf_fakes::FakeIdentityService> service_;
  std::shared_ptr<MemorySecretStore> memory_;
};

tf_fakes::TestCa* SignIn::ca_ = nullptr;
tf_fakes::FakeBrowserHome* SignIn::browser_home_ = nullptr;
std::string SignIn::browser_log_;

TEST_F(SignIn, EndToEndThroughTheSystemSecretStore) {
  setenv("TF_FAKE_BROWSER_MODE", "noisy", 1);  // a preconnect and a favicon request come first
  // Uses the platform secret store rather than the memory store, so the session goes through a
  // real store round trip.
  auto store = tf::platform::system_secret_store();
  SessionService auth(deps(store));

  auto session = auth.begin_social_login("email", "first.last+tag@example.com");
  ASSERT_TRUE(session.ok()) << session.error().display();
  EXPECT_EQ(session->user_id, "user-1");
  EXPECT_EQ(session->org_id, "org-1");
  // The store must hold exactly the session that begin_social_login returned.
  EXPECT_EQ(read_keychain_session(*store), std::optional<TarnidSession>(session.value()));

  const std::string page = read_file_when_present(browser_log_);
  // The browser log holds the status line, then the content type, then the page body, each on its
  // own line.
  EXPECT_EQ(page, "200\ntext/html; charset=utf-8\n" + std::string(kSuccessPage));

  auto authorize = provider_->last_authorize();
  // With no port taken, the listener gets the first login port, 8902.
  EXPECT_EQ(authorize["redirect_uri"], "http://127.0.0.1:8902/callback");
  EXPECT_EQ(authorize["connection"], "email");
  EXPECT_EQ(authorize["login_hint"], "first.last+tag@example.com");
  EXPECT_EQ(authorize["scope"], "openid profile email offline_access");

  auto provider_requests = provider_->requests();
  // The provider sees two requests: the authorize request, then the token exchange at index 1.
  ASSERT_EQ(provider_requests.size(), 2u);
  const auto& token = provider_requests[1];
  EXPECT_EQ(token.target, "/oauth/token");
  // The token request has no Authorization header. The client identifies itself only by client_id
  // in the form body.
  EXPECT_EQ(token.header("Authorization"), "");
  // The five form fields in their order; the verifier is the one the challenge was made from
  // (the provider checks it).
  EXPECT_TRUE(token.body.starts_with("grant_type=authorization_code&client_id=Kq7TmW2xLp4NvB8zRc3JhF6dYs1GaE5u&code="))
      << token.body;
  // The redirect_uri in the form is percent-encoded, so the colons and slashes appear as %3A and
  // %2F.
  EXPECT_NE(token.body.find("&redirect_uri=http%3A%2F%2F127.0.0.1%3A8902%2Fcallback&code_verifier="),
            std::string::npos);
  EXPECT_EQ(provider_->tokens_issued(), 1);

  // The identity service gets exactly one request: a JSON body carrying only the id_token, with no
  // Authorization header.
  auto federated = service_->requests();
  ASSERT_EQ(federated.size(), 1u);
  EXPECT_EQ(federated[0].body, R"({"id_token":"id-token-of-the-user"})");
  EXPECT_EQ(federated[0].header("Content-Type"), "application/json");
  EXPECT_EQ(federated[0].header("Authorization"), "");

  // The same store serves refresh, login state and logout.
  auto refreshed = auth.refresh_session();
  ASSERT_TRUE(refreshed.ok()) << refreshed.error().display();
  // A refresh must return a new refresh token.
  EXPECT_NE(refreshed->refresh_token, session->refresh_token);
  EXPECT_EQ(auth.get_login_state(), std::optional<TarnidSession>(refreshed.value()));
  ASSERT_TRUE(auth.logout().ok());
  EXPECT_EQ(auth.get_login_state(), std::nullopt);
  // A second logout, on an already empty store, still succeeds.
  ASSERT_TRUE(auth.logout().ok());
}

TEST_F(SignIn, BusyFirstPortMovesTheRedirectToTheNext) {
  const std::uint16_t first[] = {8902};
  // The holder keeps 8902 bound for the whole test, so the sign-in listener has to take the next
  // port, 8903.
  auto holder = CallbackListener::bind_first_free(first);
  ASSERT_TRUE(holder.ok());
  SessionService auth(deps(memory_));
  auto session = auth.begin_social_login("apple", std::nullopt);
  ASSERT_TRUE(session.ok()) << session.error().display();
  EXPECT_EQ(provider_->last_authorize()["redirect_uri"], "http://127.0.0.1:8903/callback");
  // A nullopt hint leaves login_hint out of the authorize query entirely.
  EXPECT_EQ(provider_->last_authorize().count("login_hint"), 0u);
  EXPECT_EQ(memory_session(), std::optional<TarnidSession>(session.value()));
}

TEST_F(SignIn, OnlyIdTokenInTheTokenReplyIsEnough) {
  // The token reply carries only id_token, with no access or refresh token, and the sign-in must
  // still succeed.
  provider_->set(with<tf_fakes::ProviderSwitches>(
      [&](tf_fakes::ProviderSwitches& s) { s.token_body = R"({"id_token":"id-token-of-the-user"})"; }));
  SessionService auth(deps(memory_));
  EXPECT_TRUE(auth.begin_social_login("google-oauth2", "").ok());
}

TEST_F(SignIn, FailureTable) {
  struct Case {
    const char* name;
    std::function<void(SignIn&, AuthDeps&)> arrange;
    std::string error;  // may hold {provider} and {service}
  };
  // The server lives only inside this lambda. Its destructor releases the port, so the URL names a
  // port where nothing listens.
  const std::string no_such_service = [] {
    tf_fakes::HttpServer s([](const tf_fakes::HttpRequest&) { return tf_fakes::HttpReply{}; });
    return s.base_url();
  }();
  const std::vector<Case> cases = {
      {"browser cannot be opened",
       [](SignIn&, AuthDeps& d) {
         // Replacing open_browser makes the sign-in fail at the moment it would open the browser.
         d.open_browser = [](const std::string&) {
           return tf::Status<std::string>(tf::err(std::string("no handler for https")));
         };
       },
       "could not open browser: no handler for https"},
      {"state differs",
       [](SignIn& t, AuthDeps&) {
         t.provider_->set(
             with<tf_fakes::ProviderSwitches>([&](tf_fakes::ProviderSwitches& s) { s.wrong_state = true; }));
       },
       "state mismatch on OAuth callback"},
      {"no code",
       [](SignIn& t, AuthDeps&) {
         t.provider_->set(with<tf_fakes::ProviderSwitches>([&](tf_fakes::ProviderSwitches& s) { s.no_code = true; }));
       },
       "malformed OAuth callback"},
      {"no redirect in time",
       [](SignIn&, AuthDeps& d) {
         // In "ignore" mode the browser never follows the redirect. The shortened bound ends the
         // wait after 500ms.
         setenv("TF_FAKE_BROWSER_MODE", "ignore", 1);
         d.callback.bound = 500ms;
       },
       "login timed out (no redirect within 5 minutes)"},
      {"token endpoint refuses",
       [](SignIn& t, AuthDeps&) {
         t.provider_->set(
             with<tf_fakes::ProviderSwitches>([&](tf_fakes::ProviderSwitches& s) { s.token_status = 403; }));
       },
       "token exchange failed: HTTP 403 Forbidden"},
      {"token endpoint redirects",
       [](SignIn& t, AuthDeps&) {
         t.provider_->set(
             with<tf_fakes::ProviderSwitches>([&](tf_fakes::ProviderSwitches& s) { s.token_redirect = true; }));
       },
       "token exchange failed: HTTP 307 Temporary Redirect"},
      {"token reply without id_token",
       [](SignIn& t, AuthDeps&) {
         // A token reply without id_token is reported as a decoding error.
         t.provider_->set(with<tf_fakes::ProviderSwitches>(
             [&](tf_fakes::ProviderSwitches& s) { s.token_body = R"({"access_token":"a"})"; }));
       },
       "error decoding response body"},
      {"token reply too long",
       [](SignIn& t, AuthDeps&) {
         t.provider_->set(with<tf_fakes::ProviderSwitches>([&](tf_fakes::ProviderSwitches& s) {
           // A token value of 300000 bytes gives the same decoding error as a missing id_token.
           s.token_body = "{\"id_token\":\"" + std::string(300000, 'x') + "\"}";
         }));
       },
       "error decoding response body"},
      {"token endpoint too slow",
       [](SignIn& t, AuthDeps& d) {
         // The token reply comes 3 seconds late against a 300ms HTTP timeout. The expected message
         // names the token URL, with {provider} filled in below.
         t.provider_->set(with<tf_fakes::ProviderSwitches>([&](tf_fakes::ProviderSwitches& s) { s.token_delay = 3s; }));
         d.http_timeout = 300ms;
       },
       "error sending request for url (https://{provider}/oauth/token)"},
      {"identity service refuses",
       [](SignIn& t, AuthDeps&) {
         t.service_->set(
             with<tf_fakes::ServiceSwitches>([&](tf_fakes::ServiceSwitches& s) { s.federated_status = 401; }));
       },
       "federated login failed: HTTP 401 Unauthorized"},
      {"identity service odd status",
       [](SignIn& t, AuthDeps&) {
         // Status 599 has no reason phrase, so status_text gives "<unknown status code>", as the
         // HttpHelpers test shows.
         t.service_->set(
             with<tf_fakes::ServiceSwitches>([&](tf_fakes::ServiceSwitches& s) { s.federated_status = 599; }));
       },
       "federated login failed: HTTP 599 <unknown status code>"},
      {"identity service URL empty",
       [](SignIn& t, AuthDeps& d) {
         IdentityConfig c = d.config();
         // An empty identity URL cannot form a request, which gives the client's builder error.
         c.identity_url = "";
         d.config = [c] { return c; };
         (void)t;
       },
       "builder error"},
      {"identity service unreachable",
       [no_such_service](SignIn&, AuthDeps& d) {
         IdentityConfig c = d.config();
         c.identity_url = no_such_service;
         d.config = [c] { return c; };
       },
       "error sending request for url (" + no_such_service + "/v1/auth/federated)"},
      {"secret store refuses the write",
       [](SignIn& t, AuthDeps&) { t.memory_->behave(tf_fakes::Op::set, Behaviour::refuse); },
       "Platform secure storage failure: refused by the test store"},
  };
  // TearDown and then SetUp per case give each case a fresh provider, service, seeded store and
  // browser mode. gtest has already run SetUp once before this body.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    AuthDeps d = deps(memory_);
    c.arrange(*this, d);
    SessionService auth(d);
    auto r = auth.begin_social_login("email", "a@b.example");
    ASSERT_FALSE(r.ok());
    std::string want = c.error;
    // Only {provider} is substituted. 10 is the length of "{provider}".
    if (auto at = want.find("{provider}"); at != std::string::npos) want.replace(at, 10, provider_->domain());
    EXPECT_EQ(r.error().display(), want);
    // A failed sign-in leaves the earlier session as it was.
    EXPECT_EQ(memory_session(), std::optional<TarnidSession>(kOldSession));
    // Binding 8902 after each failure shows that the failed sign-in released its callback port.
    EXPECT_TRUE(CallbackListener::bind_first_free(std::vector<std::uint16_t>{8902}).ok());
  }
}

TEST_F(SignIn, AllPortsBusy) {
  std::vector<CallbackListener> held;
  // Binds every login port one at a time and keeps each listener alive in held. value() assumes
  // every bind succeeds.
  for (std::uint16_t p : kLoginPorts) {
    const std::uint16_t one[] = {p};
    held.push_back(std::move(CallbackListener::bind_first_free(one).value()));
  }
  bool opened = false;
  AuthDeps d = deps(memory_);
  // Records whether the browser was opened. The test expects it was not, since the busy ports are
  // found before that step.
  d.open_browser = [&](const std::string&) {
    opened = true;
    return tf::Status<std::string>(tf::Unit{});
  };
  SessionService auth(d);
  auto r = auth.begin_social_login("apple", std::nullopt);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().display(),
            "all login ports busy [8902, 8903, 8904] \xE2\x80\x94 close other tallowFinch windows and retry");
  EXPECT_FALSE(opened);
}

}  // namespace
