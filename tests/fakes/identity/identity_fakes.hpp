#pragma once
// Stand-ins for the identity provider (over TLS) and the identity service, with switches for
// their failure cases. Both run in the test's own process on the loopback interface; the
// programs fake_identity_provider and fake_identity_service serve the same from the command line.

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "tf_fakes/http_server.hpp"

namespace tf_fakes {

// Percent-decodes a query or form value ("+" as a space when form is true).
std::string query_decode(std::string_view s, bool form);
std::map<std::string, std::string> parse_query(std::string_view query, bool form);

struct ProviderSwitches {
  int token_status = 0;                   // not 0: /oauth/token answers this status
  std::optional<std::string> token_body;  // replaces the body of a successful token answer
  std::chrono::milliseconds token_delay{0};
  bool token_redirect = false;  // /oauth/token answers 307 to another path
  bool wrong_state = false;     // /authorize sends back another state
  bool no_code = false;         // /authorize sends back no code
};

// "/authorize" checks its parameters and redirects to the callback with a code; "/oauth/token"
// checks the code (once only), the redirect URI, the client and the PKCE verifier.
class FakeIdentityProvider {
 public:
  FakeIdentityProvider(const TlsFiles& tls, std::string client_id, std::string id_token = "id-token-of-the-user",
                       std::uint16_t port = 0);
  std::string domain() const;  // "127.0.0.1:PORT"
  std::uint16_t port() const { return server_.port(); }
  void set(const ProviderSwitches& s);
  std::vector<HttpRequest> requests() const { return server_.requests(); }
  std::map<std::string, std::string> last_authorize() const;
  int tokens_issued() const;

 private:
  HttpReply authorize(const HttpRequest& r);
  HttpReply token(const HttpRequest& r);

  struct Grant {
    std::string challenge, redirect_uri;
    bool used = false;
  };
  mutable std::mutex mutex_;
  std::string client_id_, id_token_;
  ProviderSwitches switches_;
  std::map<std::string, Grant> grants_;
  std::map<std::string, std::string> last_authorize_;
  int next_code_ = 1, issued_ = 0;
  HttpServer server_;  // last: stops before the state above goes
};

struct ServiceSwitches {
  int federated_status = 0;                                // not 0: /v1/auth/federated answers this status
  int refresh_status = 0;                                  // not 0: /v1/auth/refresh answers this status
  std::optional<std::string> refresh_body = std::nullopt;  // replaces a successful refresh body
  bool rotate = true;                                      // a refresh issues a new refresh token and retires the old
  bool null_refresh_token = false;  // without rotation: "refresh_token": null instead of leaving it out
  Gate* refresh_gate = nullptr;     // a refresh waits here before answering
};

// "/v1/auth/federated" trades the provider's ID token for a session; "/v1/auth/refresh" trades a
// live refresh token for a new access token (and, rotating, a new refresh token). An unknown or
// retired refresh token gets 401.
class FakeIdentityService {
 public:
  explicit FakeIdentityService(std::string accepted_id_token = "id-token-of-the-user",
                               std::optional<TlsFiles> tls = std::nullopt, std::uint16_t port = 0);
  std::string base_url() const { return server_.base_url(); }
  std::uint16_t port() const { return server_.port(); }
  void set(const ServiceSwitches& s);
  // Makes a refresh token live, as if a session had been issued with it.
  void accept_refresh_token(const std::string& token);
  std::vector<HttpRequest> requests() const { return server_.requests(); }
  int refreshes_answered() const;

 private:
  HttpReply federated(const HttpRequest& r);
  HttpReply refresh(const HttpRequest& r);

  mutable std::mutex mutex_;
  std::string id_token_;
  ServiceSwitches switches_;
  std::set<std::string> live_refresh_tokens_;
  int counter_ = 0, refreshes_ = 0;
  HttpServer server_;
};

}  // namespace tf_fakes
