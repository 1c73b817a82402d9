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

using Kind = AuthError::Kind;

// Sends a POST with the given content type, the dependencies' timeout and their reply-size cap. A
// transport failure becomes request_failed with the transport's message. Any HTTP status, success
// or not, comes back as a response for the caller to judge.
tf::Result<tf::http::Response, AuthError> post(const AuthDeps& deps, std::string url, std::string content_type,
                                               std::string body) {
  tf::http::Request request;
  request.method = "POST";
  request.url = std::move(url);
  request.headers = {{"Content-Type", std::move(content_type)}};
  request.body = std::move(body);
  request.timeout = deps.http_timeout;
  request.max_body_bytes = deps.max_reply_bytes;
  auto response = tf::http::send(request);
  if (!response) return tf::err(AuthError(Kind::request_failed, std::move(response).error().message));
  return std::move(response).value();
}

}  // namespace

SessionResult SessionService::begin_social_login(const std::optional<std::string>& connection,
                                                 const std::optional<std::string>& login_hint) {
  const IdentityConfig config = deps_.config();

  // The listener is bound first because its port goes into redirect_uri. The authorize URL and the
  // token request must both carry that same redirect_uri.
  TF_ASSIGN_OR_RETURN(CallbackListener listener, CallbackListener::bind_first_free(deps_.login_ports));
  const std::string redirect_uri = redirect_uri_for(listener.port());

  // Each buffer gets 32 random bytes. The verifier's bytes feed the PKCE pair, and the state bytes
  // become base64url text that goes into the URL and is given to serve with the callback settings.
  std::array<std::uint8_t, 32> verifier_bytes{}, state_bytes{};
  deps_.random_bytes(verifier_bytes);
  const PkcePair pkce = pkce_challenge(verifier_bytes);
  deps_.random_bytes(state_bytes);
  const std::string state = tf::base64url_encode(state_bytes);

  const std::string url = authorize_url(config, redirect_uri, pkce.code_challenge, state, connection, login_hint);
  if (auto opened = deps_.open_browser(url); !opened) {
    return tf::err(AuthError(Kind::browser_not_opened, std::move(opened).error()));
  }

  // Blocks until serve ends, which can take minutes while the user is in the browser. Only serve's
  // success yields the authorization code.
  TF_ASSIGN_OR_RETURN(const std::string code, listener.serve(state, deps_.callback));

  TF_ASSIGN_OR_RETURN(const tf::http::Response token_reply,
                      post(deps_, "https://" + config.domain + "/oauth/token", "application/x-www-form-urlencoded",
                           tf::http::form_urlencode({{"grant_type", "authorization_code"},
                                                     {"client_id", config.client_id},
                                                     {"code", code},
                                                     {"redirect_uri", redirect_uri},
                                                     {"code_verifier", pkce.code_verifier}})));
  // A refusal reports only the HTTP status text; the reply body is not put into the error.
  if (!token_reply.is_success()) {
    return tf::err(AuthError(Kind::token_exchange_refused, tf::http::status_text(token_reply.status)));
  }
  // A body cut off at max_reply_bytes is reported as unreadable and is never parsed in part.
  if (token_reply.body_truncated) return tf::err(AuthError(Kind::reply_unreadable));
  auto tokens = read_token_response(token_reply.body);
  if (!tokens) return tf::err(AuthError(Kind::reply_unreadable));

  // The federated request body is the one-key object {"id_token": ...}, built with the text writer
  // so the token is escaped as a JSON string.
  tf::json::TextWriter federated_body;
  federated_body.begin_object();
  federated_body.key("id_token");
  federated_body.string(tokens->id_token);
  federated_body.end_object();
  TF_ASSIGN_OR_RETURN(const tf::http::Response federated, post(deps_, config.identity_url + "/v1/auth/federated",
                                                               "application/json", federated_body.take()));
  if (!federated.is_success()) {
    return tf::err(AuthError(Kind::federated_login_refused, tf::http::status_text(federated.status)));
  }
  if (federated.body_truncated) return tf::err(AuthError(Kind::reply_unreadable));
  // The identity service's reply is itself the session record that gets stored and returned.
  auto session = read_tarnid_session(federated.body);
  if (!session) return tf::err(AuthError(Kind::reply_unreadable));

  {
    // The generation is raised before the write and stays raised even if the write fails. In that
    // case the store's error is returned instead of the session.
    std::lock_guard lock(store_mutex_);
    ++generation_;  // a refresh still in flight must not overwrite the new session
    TF_RETURN_IF_ERROR(write_keychain_session(*deps_.secrets, *session));
  }
  return std::move(session).value();
}

}  // namespace tallowfinch::auth
