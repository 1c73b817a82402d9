#include "tf/url.hpp"

#include "tf/text.hpp"

namespace tf {
namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_special(std::string_view scheme) { return default_port(scheme).has_value(); }

}  // namespace

std::optional<unsigned> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80u;
  if (scheme == "https" || scheme == "wss") return 443u;
  return std::nullopt;
}

std::optional<Authority> split_authority(std::string_view authority) {
  Authority out;
  // The last '@' ends the userinfo, so "a@b@h" gives userinfo "a@b".
  if (std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    out.userinfo = authority.substr(0, at);
    authority.remove_prefix(at + 1);
  }
  out.host = authority;
  // A bracketed host keeps its brackets and may be followed only by ':' and a port; the port text
  // is not checked here.
  if (!authority.empty() && authority[0] == '[') {
    std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    out.host = authority.substr(0, close + 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return std::nullopt;
      out.port = after.substr(1);
    }
  } else if (std::size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
    out.host = authority.substr(0, colon);
    out.port = authority.substr(colon + 1);
  }
  return out;
}

std::string_view authority_text(std::string_view url) {
  if (auto scheme = url.find("://"); scheme != std::string_view::npos) url.remove_prefix(scheme + 3);
  return url.substr(0, url.find_first_of("/?#"));
}

std::optional<Url> parse_url(std::string_view text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return std::nullopt;
  }
  Url url;
  std::size_t colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0 || !is_alpha(text[0])) return std::nullopt;
  for (std::size_t i = 0; i < colon; ++i) {
    char c = text[i];
    if (!is_alpha(c) && !is_digit(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
  }
  url.scheme = ascii_lower(text.substr(0, colon));
  std::string_view rest = text.substr(colon + 1);
  // Only URLs with an authority are accepted, so "mailto:x" fails.
  if (rest.substr(0, 2) != "//") return std::nullopt;
  rest.remove_prefix(2);

  std::size_t end = rest.find_first_of("/?#");
  auto authority = split_authority(rest.substr(0, end));
  if (!authority) return std::nullopt;
  std::string_view tail = end == std::string_view::npos ? std::string_view{} : rest.substr(end);

  url.userinfo = std::string(authority->userinfo);
  if (authority->host.empty() && is_special(url.scheme)) return std::nullopt;
  url.host = ascii_lower(authority->host);
  url.explicit_port = authority->port && !authority->port->empty();
  if (url.explicit_port) {
    unsigned value = 0;
    for (char c : *authority->port) {
      if (!is_digit(c)) return std::nullopt;
      value = value * 10 + static_cast<unsigned>(c - '0');
      // Checked after each digit, so the value cannot wrap.
      if (value > 65535) return std::nullopt;
    }
    if (default_port(url.scheme) != value) url.port = value;
  }

  // The fragment is cut off first, so a '?' inside it stays in the fragment.
  std::size_t hash = tail.find('#');
  if (hash != std::string_view::npos) {
    url.fragment = std::string(tail.substr(hash + 1));
    tail = tail.substr(0, hash);
  }
  std::size_t question = tail.find('?');
  if (question != std::string_view::npos) {
    url.query = std::string(tail.substr(question + 1));
    tail = tail.substr(0, question);
  }
  url.path = std::string(tail);
  if (url.path.empty() && is_special(url.scheme)) url.path.push_back('/');
  return url;
}

}  // namespace tf
