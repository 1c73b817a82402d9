/*
 * Adapts each sign-in command to the matching SessionService call, turning its result into a
 * command reply through session_reply or a null reply.
 */
#include "auth/commands.hpp"

namespace tallowfinch::auth {
namespace {

// An error from the service returns as it is through TF_ASSIGN_OR_RETURN; a session becomes its
// public view as JSON.
core::ReplyOr<AuthError> session_reply(SessionResult r) {
  TF_ASSIGN_OR_RETURN(const TarnidSession session, std::move(r));
  return core::reply_json(public_view(session)).value();
}

}  // namespace

core::ReplyOr<AuthError> begin_social_login_cmd(SessionService& service, const std::optional<std::string>& connection,
                                                const std::optional<std::string>& login_hint) {
  return session_reply(service.begin_social_login(connection, login_hint));
}

core::ReplyOr<AuthError> refresh_session_cmd(SessionService& service) {
  return session_reply(service.refresh_session());
}

// Never fails: when no session is stored, or none is read within the store's budget, the reply is
// null.
core::Reply get_login_state_cmd(SessionService& service) {
  auto session = service.get_login_state();
  if (!session) return core::reply_null();
  return core::reply_json(public_view(*session));
}

// Success is a null reply; a delete error passes through unchanged.
core::ReplyOr<AuthError> logout_cmd(SessionService& service) {
  TF_RETURN_IF_ERROR(service.logout());
  return core::reply_null().value();
}

}  // namespace tallowfinch::auth
