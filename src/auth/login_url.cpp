/*
 * Provides the steps of the browser sign-in that need no I/O. It derives the PKCE verifier and
 * challenge from caller-supplied random bytes and builds the redirect and authorize URLs. It also
 * picks code and state out of the first line of the callback request. The listener applies
 * first_request_line, then request_target, parse_callback_query and state_matches to what it read.
 */
#include "auth/login_url.hpp"

#include <vector>

#include <fmt/format.h>

#include "tf/encoding.hpp"
#include "tf/sha256.hpp"
#include "tf/text.hpp"

namespace tallowfinch::auth {
PkcePair pkce_challenge(std::span<const std::uint8_t, 32> random) {
  PkcePair p;
  // 32 bytes encode to 43 characters without padding.
  p.code_verifier = tf::base64url_encode(random);
  // The challenge hashes the verifier's base64url text, not the raw random bytes.
  p.code_challenge = tf::base64url_encode(tf::sha256(p.code_verifier));
  return p;
}

std::string redirect_uri_for(std::uint16_t port) { return fmt::format("http://127.0.0.1:{}/callback", port); }

std::string authorize_url(const IdentityConfig& config, std::string_view redirect_uri, std::string_view code_challenge,
                          std::string_view state, const std::optional<std::string>& connection,
                          const std::optional<std::string>& login_hint) {
  // Every value is percent-encoded. The domain is inserted as it stands, so it must be a bare
  // host.
  std::string url = "https://" + config.domain +
                    "/authorize?response_type=code&client_id=" + tf::percent_encode(config.client_id) +
                    "&redirect_uri=" + tf::percent_encode(redirect_uri) + "&scope=" + tf::percent_encode(config.scope) +
                    "&code_challenge=" + tf::percent_encode(code_challenge) +
                    "&code_challenge_method=S256&state=" + tf::percent_encode(state);
  if (connection && !connection->empty()) url += "&connection=" + tf::percent_encode(*connection);
  if (login_hint && !login_hint->empty()) url += "&login_hint=" + tf::percent_encode(*login_hint);
  return url;
}

std::string first_request_line(std::string_view received) {
  std::string text = tf::utf8_lossy(received);
  const std::size_t lf = text.find('\n');
  // With no line feed, the whole decoded text is the line.
  if (lf == std::string::npos) return text;
  text.resize(lf);
  // Example: "GET /callback?code=x HTTP/1.1\r\nHost: ..." gives "GET /callback?code=x HTTP/1.1".
  if (!text.empty() && text.back() == '\r') text.pop_back();
  return text;
}

std::optional<std::string> request_target(std::string_view line) {
  const std::string valid = tf::utf8_lossy(line);
  auto pieces = tf::split_white_space(valid);
  // A line with fewer than two pieces, such as an empty one, has no target.
  if (pieces.size() < 2) return std::nullopt;
  return std::string(pieces[1]);
}

std::optional<CallbackQuery> parse_callback_query(std::string_view line) {
  auto target = request_target(line);
  if (!target) return std::nullopt;
  const std::size_t q = target->find('?');
  if (q == std::string::npos) return std::nullopt;
  std::string_view query = std::string_view(*target).substr(q + 1);
  std::optional<std::string> code, state;
  while (true) {
    const std::size_t amp = query.find('&');
    // With no '&' left, amp is npos and the piece runs to the end; a piece without '=' is skipped.
    std::string_view piece = query.substr(0, amp);
    if (const std::size_t eq = piece.find('='); eq != std::string_view::npos) {
      // Keys are matched undecoded and values decoded. Example: "code=a%20b&state=s&code=c" gives
      // code "c" and state "s".
      std::string_view key = piece.substr(0, eq);
      std::string value = tf::percent_decode(piece.substr(eq + 1));
      // One value that is not UTF-8, even for an unused key, refuses the whole query.
      if (!tf::is_valid_utf8(value)) return std::nullopt;
      if (key == "code") code = std::move(value);
      else if (key == "state") state = std::move(value);
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  // An empty value, as in "code=", still counts as present.
  if (!code || !state) return std::nullopt;
  return CallbackQuery{std::move(*code), std::move(*state)};
}

bool state_matches(std::string_view expected, std::string_view received) {
  if (expected.size() != received.size()) return false;
  // Zero-length strings return before the comparison. Only the length check above depends on the
  // content, not on the position of a difference.
  if (expected.empty()) return true;
  return sodium_memcmp(expected.data(), received.data(), expected.size()) == 0;
}

}  // namespace tallowfinch::auth
