#include "auth/commands.hpp"

namespace tallowfinch::auth {
namespace {

Reply session_reply(const SessionResult& r) {
  if (!r) return tf::err(r.error());
  return reply_json(public_view(r.value()));
}

}  // namespace

Reply begin_social_login_reply(SessionService& service, const std::optional<std::string>& connection,
                               const std::optional<std::string>& login_hint) {
  return session_reply(service.begin_social_login(connection, login_hint));
}

Reply refresh_session_reply(SessionService& service) { return session_reply(service.refresh_session()); }

Reply get_login_state_reply(SessionService& service) {
  auto session = service.get_login_state();
  if (!session) return reply_null();
  return reply_json(public_view(*session));
}

Reply logout_reply(SessionService& service) {
  auto r = service.logout();
  if (!r) return tf::err(std::move(r).error());
  return reply_null();
}

Reply begin_social_login_cmd(const Managed&, std::optional<std::string> connection,
                             std::optional<std::string> login_hint) {
  return begin_social_login_reply(*process_session_service(), connection, login_hint);
}

Reply refresh_session_cmd(const Managed&) { return refresh_session_reply(*process_session_service()); }

Reply get_login_state_cmd(const Managed&) { return get_login_state_reply(*process_session_service()); }

Reply logout_cmd(const Managed&) { return logout_reply(*process_session_service()); }

}  // namespace tallowfinch::auth
