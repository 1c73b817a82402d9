// The browser sign-in: loopback listener, PKCE, the provider's authorize page in the system
// browser, the code exchange, the federated login at the identity service, and storing the
// session. Nothing is logged; no token, code or verifier goes into an error text.

#include <array>

#include "auth/login_url.hpp"
#include "auth/session_service.hpp"
#include "tf/encoding.hpp"
#include "tf/http.hpp"

namespace tallowfinch::auth {
namespace {

tf::Result<tf::http::Response, std::string> post(const AuthDeps& deps, std::string url, std::string content_type,
                                                 std::string body) {
  tf::http::Request request;
  request.method = "POST";
  request.url = std::move(url);
  request.headers = {{"Content-Type", std::move(content_type)}};
  request.body = std::move(body);
  request.timeout = deps.http_timeout;
  request.max_body_bytes = deps.max_reply_bytes;
  auto response = tf::http::send(request);
  if (!response) return tf::err(std::move(response).error().message);
  return std::move(response).value();
}

}  // namespace

SessionResult SessionService::begin_social_login(const std::optional<std::string>& connection,
                                                 const std::optional<std::string>& login_hint) {
  const IdentityConfig config = deps_.config();

  auto listener = CallbackListener::bind_first_free(deps_.login_ports);
  if (!listener) return tf::err(std::move(listener).error());
  const std::string redirect_uri = redirect_uri_for(listener->port());

  std::array<std::uint8_t, 32> verifier_bytes{}, state_bytes{};
  deps_.random_bytes(verifier_bytes);
  const PkcePair pkce = pkce_challenge(verifier_bytes);
  deps_.random_bytes(state_bytes);
  const std::string state = tf::base64url_encode(state_bytes);

  const std::string url = authorize_url(config, redirect_uri, pkce.code_challenge, state, connection, login_hint);
  if (auto opened = deps_.open_browser(url); !opened) return tf::err("could not open browser: " + opened.error());

  auto code = listener->serve(state, deps_.callback);
  if (!code) return tf::err(std::move(code).error());

  auto token_reply = post(deps_, "https://" + config.domain + "/oauth/token", "application/x-www-form-urlencoded",
                          tf::http::form_urlencode({{"grant_type", "authorization_code"},
                                                    {"client_id", config.client_id},
                                                    {"code", *code},
                                                    {"redirect_uri", redirect_uri},
                                                    {"code_verifier", pkce.code_verifier}}));
  if (!token_reply) return tf::err(std::move(token_reply).error());
  if (!token_reply->is_success()) {
    return tf::err("token exchange failed: HTTP " + tf::http::status_text(token_reply->status));
  }
  auto tokens = token_reply->body_truncated ? tf::json::ReadResult<TokenResponse>(tf::err(tf::json::ReadError{}))
                                            : read_token_response(token_reply->body);
  if (!tokens) return tf::err(tf::http::decode_error().message);

  tf::json::TextWriter federated_body;
  federated_body.begin_object();
  federated_body.key("id_token");
  federated_body.string(tokens->id_token);
  federated_body.end_object();
  auto federated = post(deps_, config.identity_url + "/v1/auth/federated", "application/json", federated_body.take());
  if (!federated) return tf::err(std::move(federated).error());
  if (!federated->is_success()) {
    return tf::err("federated login failed: HTTP " + tf::http::status_text(federated->status));
  }
  auto session = federated->body_truncated ? tf::json::ReadResult<TarnidSession>(tf::err(tf::json::ReadError{}))
                                           : read_tarnid_session(federated->body);
  if (!session) return tf::err(tf::http::decode_error().message);

  {
    std::lock_guard lock(store_mutex_);
    ++generation_;  // a refresh still in flight must not overwrite the new session
    if (auto w = write_keychain_session(*deps_.secrets, *session); !w) return tf::err(std::move(w).error());
  }
  return std::move(session).value();
}

}  // namespace tallowfinch::auth
