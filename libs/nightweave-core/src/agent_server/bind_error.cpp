/*
 * Turns a listen socket's bind failure into text, with a specific hint when the address is already
 * in use.
 */
#include "nightweave_core/agent_server/bind_error.hpp"

#include <fmt/format.h>

namespace nightweave_core::agent_server {

std::string agent_bind_error_text(const std::error_code& error) {
  if (error == std::errc::address_in_use) {
    return fmt::format("port {} is in use — is the standalone nightWeave app running? Close it and retry", 9100);
  }
  return error.message();
}

}  // namespace nightweave_core::agent_server
