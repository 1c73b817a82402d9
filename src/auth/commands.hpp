#pragma once
// The sign-in commands as the command table calls them (their rows are listed, with their kinds,
// in app/command_rows.cpp), on the session service start-up made. A session handed to a page
// carries only user_id and org_id, never its tokens. A failure is an AuthError; the table gives
// the page its text.

#include <optional>
#include <string>

#include "auth/errors.hpp"
#include "auth/session_service.hpp"
#include "core/command_table.hpp"

namespace tallowfinch::auth {

core::ReplyOr<AuthError> begin_social_login_cmd(SessionService& service, const std::optional<std::string>& connection,
                                                const std::optional<std::string>& login_hint);
core::ReplyOr<AuthError> refresh_session_cmd(SessionService& service);
core::Reply get_login_state_cmd(SessionService& service);
core::ReplyOr<AuthError> logout_cmd(SessionService& service);

}  // namespace tallowfinch::auth
