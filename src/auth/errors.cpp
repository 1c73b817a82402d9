/*
 * Turns each AuthError kind into the text a user is shown, placing the detail where the kind
 * carries one.
 */
#include "auth/errors.hpp"

#include "tf/http.hpp"

namespace tallowfinch::auth {

std::string AuthError::display() const {
  // Every enumerator has a case. The return after the switch covers a value outside them by giving
  // the detail alone.
  switch (kind_) {
    case Kind::login_ports_busy:
      return "all login ports busy [" + detail_ + "] \xE2\x80\x94 close other tallowFinch windows and retry";
    case Kind::browser_not_opened: return "could not open browser: " + detail_;
    case Kind::callback_malformed: return "malformed OAuth callback";
    case Kind::state_mismatch: return "state mismatch on OAuth callback";
    case Kind::login_timed_out: return "login timed out (no redirect within 5 minutes)";
    case Kind::token_exchange_refused: return "token exchange failed: HTTP " + detail_;
    case Kind::federated_login_refused: return "federated login failed: HTTP " + detail_;
    case Kind::no_stored_session: return "no stored session to refresh";
    case Kind::session_expired: return "session expired \xE2\x80\x94 please sign in again";
    case Kind::refresh_refused: return "session refresh failed: HTTP " + detail_;
    // Uses the HTTP client's own text for an undecodable body, so both layers report that failure
    // in the same words.
    case Kind::reply_unreadable: return tf::http::decode_error().message;
    // These three carry only what the lower layer said, with nothing added.
    case Kind::callback_not_accepted:
    case Kind::request_failed:
    case Kind::secret_store_failed: return detail_;
  }
  return detail_;
}

}  // namespace tallowfinch::auth
