#pragma once
// Opens a URL in the user's default handler for its scheme (the system browser for http and
// https), through GIO. Returns once the handler has been started; the error is the system's
// description of why it could not be.

#include <string>
#include <string_view>

#include "tf/result.hpp"

namespace tf::platform {

Status<std::string> open_url(std::string_view url);

}  // namespace tf::platform
