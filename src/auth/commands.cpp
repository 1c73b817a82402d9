#include "auth/commands.hpp"

namespace tallowfinch::auth {
namespace {

core::Reply session_reply(const SessionResult& r) {
  if (!r) return tf::err(r.error());
  return core::reply_json(public_view(r.value()));
}

}  // namespace

core::Reply begin_social_login_cmd(SessionService& service, const std::optional<std::string>& connection,
                                   const std::optional<std::string>& login_hint) {
  return session_reply(service.begin_social_login(connection, login_hint));
}

core::Reply refresh_session_cmd(SessionService& service) { return session_reply(service.refresh_session()); }

core::Reply get_login_state_cmd(SessionService& service) {
  auto session = service.get_login_state();
  if (!session) return core::reply_null();
  return core::reply_json(public_view(*session));
}

core::Reply logout_cmd(SessionService& service) {
  auto r = service.logout();
  if (!r) return tf::err(std::move(r).error());
  return core::reply_null();
}

}  // namespace tallowfinch::auth
