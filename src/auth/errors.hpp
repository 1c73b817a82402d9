#pragma once
// Sign-in's failures, each with its fixed text: the sign-in and refresh commands give it to the
// page, the join flow passes it on. A detail is what the text carries: the ports tried, an HTTP
// status, or what a lower layer said (the system, the HTTP client, the secret store), as it was
// given. No token, code or verifier ever goes into a detail.

#include <string>

#include "tf/kinded_error.hpp"

namespace tallowfinch::auth {

enum class AuthErrorKind {
  // The browser sign-in.
  login_ports_busy,         // "all login ports busy [{ports}] — close other tallowFinch windows and retry"
  browser_not_opened,       // "could not open browser: {the system's text}"
  callback_malformed,       // "malformed OAuth callback"
  state_mismatch,           // "state mismatch on OAuth callback"
  login_timed_out,          // "login timed out (no redirect within 5 minutes)"
  callback_not_accepted,    // the system's text for a listener that stopped accepting, as it was given
  token_exchange_refused,   // "token exchange failed: HTTP {status}"
  federated_login_refused,  // "federated login failed: HTTP {status}"
  // The refresh.
  no_stored_session,  // "no stored session to refresh"
  session_expired,    // "session expired — please sign in again"
  refresh_refused,    // "session refresh failed: HTTP {status}"
  // Both.
  request_failed,       // the HTTP client's text, as it was given ("error sending request for url (...)")
  reply_unreadable,     // "error decoding response body": a reply too long or not the record expected
  secret_store_failed,  // the secret store's text, as it was given
};

class AuthError : public tf::KindedError<AuthErrorKind> {
 public:
  using KindedError::KindedError;
  std::string display() const;
};

}  // namespace tallowfinch::auth
