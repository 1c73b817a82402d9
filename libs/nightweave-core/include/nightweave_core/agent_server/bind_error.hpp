#pragma once
// How a failed start of the agent server is worded for the user.

#include <string>
#include <system_error>

namespace nightweave_core::agent_server {

// An address-in-use error (recognised by its kind) names port 9100, where the standalone node app
// listens, whatever port was asked for: "port 9100 is in use — is the standalone nightWeave app
// running? Close it and retry". Any other error: its own text.
std::string agent_bind_error_text(const std::error_code& error);

}  // namespace nightweave_core::agent_server
