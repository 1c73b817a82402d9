#include "auth/login_url.hpp"

#include <sodium.h>

#include <vector>

#include <fmt/format.h>

#include "tf/encoding.hpp"

namespace tallowfinch::auth {
namespace {

// Decodes one UTF-8 character at i (the text is valid UTF-8); returns its code point and
// advances i.
char32_t next_code_point(std::string_view s, std::size_t& i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  int extra = b0 < 0x80 ? 0 : b0 < 0xE0 ? 1 : b0 < 0xF0 ? 2 : 3;
  char32_t cp = extra == 0 ? b0 : extra == 1 ? (b0 & 0x1F) : extra == 2 ? (b0 & 0x0F) : (b0 & 0x07);
  ++i;
  for (int k = 0; k < extra && i < s.size(); ++k, ++i) cp = (cp << 6) | (static_cast<unsigned char>(s[i]) & 0x3F);
  return cp;
}

bool is_unicode_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::vector<std::string_view> split_white_space(std::string_view line) {
  std::vector<std::string_view> pieces;
  std::size_t i = 0, start = 0;
  bool in_piece = false;
  while (i < line.size()) {
    const std::size_t at = i;
    const char32_t c = next_code_point(line, i);
    if (is_unicode_white_space(c)) {
      if (in_piece) pieces.push_back(line.substr(start, at - start));
      in_piece = false;
    } else if (!in_piece) {
      in_piece = true;
      start = at;
    }
  }
  if (in_piece) pieces.push_back(line.substr(start));
  return pieces;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "%XX" becomes the byte; a "%" without two hex digits after it stays; "+" stays "+".
std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      const int hi = hex_value(s[i + 1]), lo = hex_value(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

}  // namespace

PkcePair pkce_challenge(std::span<const std::uint8_t, 32> random) {
  PkcePair p;
  p.code_verifier = tf::base64url_encode(random);
  std::uint8_t digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(p.code_verifier.data()), p.code_verifier.size());
  p.code_challenge = tf::base64url_encode(std::span<const std::uint8_t>(digest, sizeof digest));
  return p;
}

std::string url_encode(std::string_view text) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() * 3);
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 0xf]);
    }
  }
  return out;
}

std::string redirect_uri_for(std::uint16_t port) { return fmt::format("http://127.0.0.1:{}/callback", port); }

std::string authorize_url(const IdentityConfig& config, std::string_view redirect_uri, std::string_view code_challenge,
                          std::string_view state, const std::optional<std::string>& connection,
                          const std::optional<std::string>& login_hint) {
  std::string url = "https://" + config.domain + "/authorize?response_type=code&client_id=" +
                    url_encode(config.client_id) + "&redirect_uri=" + url_encode(redirect_uri) +
                    "&scope=" + url_encode(config.scope) + "&code_challenge=" + url_encode(code_challenge) +
                    "&code_challenge_method=S256&state=" + url_encode(state);
  if (connection && !connection->empty()) url += "&connection=" + url_encode(*connection);
  if (login_hint && !login_hint->empty()) url += "&login_hint=" + url_encode(*login_hint);
  return url;
}

std::string first_request_line(std::string_view received) {
  std::string text = tf::utf8_lossy(received);
  const std::size_t lf = text.find('\n');
  if (lf == std::string::npos) return text;
  text.resize(lf);
  if (!text.empty() && text.back() == '\r') text.pop_back();
  return text;
}

std::optional<std::string> request_target(std::string_view line) {
  const std::string valid = tf::utf8_lossy(line);
  auto pieces = split_white_space(valid);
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
    std::string_view piece = query.substr(0, amp);
    if (const std::size_t eq = piece.find('='); eq != std::string_view::npos) {
      std::string_view key = piece.substr(0, eq);
      std::string value = percent_decode(piece.substr(eq + 1));
      if (!tf::is_valid_utf8(value)) return std::nullopt;
      if (key == "code") code = std::move(value);
      else if (key == "state") state = std::move(value);
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  if (!code || !state) return std::nullopt;
  return CallbackQuery{std::move(*code), std::move(*state)};
}

bool state_matches(std::string_view expected, std::string_view received) {
  if (expected.size() != received.size()) return false;
  if (expected.empty()) return true;
  return sodium_memcmp(expected.data(), received.data(), expected.size()) == 0;
}

}  // namespace tallowfinch::auth
