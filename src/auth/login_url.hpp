#pragma once
// The pure pieces of the browser sign-in: PKCE, the authorize URL, and reading the browser's
// callback request line.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "auth/identity.hpp"

namespace tallowfinch::auth {

struct PkcePair {
  std::string code_verifier;   // base64url of the 32 bytes, no padding (43 characters)
  std::string code_challenge;  // base64url of SHA-256(verifier), no padding (S256)
};

PkcePair pkce_challenge(std::span<const std::uint8_t, 32> random);

// "http://127.0.0.1:{port}/callback"
std::string redirect_uri_for(std::uint16_t port);

// The authorize URL, parameters in their fixed order; connection and login_hint are added only
// when present and not empty.
std::string authorize_url(const IdentityConfig& config, std::string_view redirect_uri, std::string_view code_challenge,
                          std::string_view state, const std::optional<std::string>& connection,
                          const std::optional<std::string>& login_hint);

struct CallbackQuery {
  std::string code;
  std::string state;
  bool operator==(const CallbackQuery&) const = default;
};

// The first line of what the browser sent: the bytes decoded as UTF-8 (invalid sequences
// replaced), up to the first line feed, one carriage return before it removed.
std::string first_request_line(std::string_view received);

// The request target of a request line (its second white-space separated piece), if any.
std::optional<std::string> request_target(std::string_view line);

// code and state from the target's query; none when either is missing, the line has no target
// or no "?", or a decoded value is not UTF-8. A later pair replaces an earlier one.
std::optional<CallbackQuery> parse_callback_query(std::string_view line);

// Equal length and equal bytes, compared in time that does not depend on where they differ.
bool state_matches(std::string_view expected, std::string_view received);

}  // namespace tallowfinch::auth
