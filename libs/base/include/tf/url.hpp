#pragma once
// URLs and their authorities, read by one rule everywhere: user information ends at the last '@'
// of the authority, a host in brackets (an IPv6 literal) ends at its ']', and otherwise the port
// follows the authority's last ':'.
//
//   auto url = tf::parse_url("http://127.0.0.1:8901/index.html");
//   if (url && url->host == "127.0.0.1" && url->port == 8901u) ...

#include <optional>
#include <string>
#include <string_view>

namespace tf {

// A parsed absolute URL. The scheme and host are lower-cased; `port` is absent when the URL names
// none or names the scheme's default port; `explicit_port` tells whether the text carried a port
// at all.
struct Url {
  std::string scheme;
  std::string userinfo;
  std::string host;  // an IPv6 literal keeps its brackets
  std::optional<unsigned> port;
  bool explicit_port = false;
  std::string path;
  std::string query;
  std::string fragment;
};

// Parses "scheme://[userinfo@]host[:port][/path][?query][#fragment]"; nothing for anything else
// (no scheme, no authority, a port that is not a number up to 65535, white space or control bytes).
std::optional<Url> parse_url(std::string_view text);

// 80 for http and ws, 443 for https and wss; nothing for other schemes.
std::optional<unsigned> default_port(std::string_view scheme);

// The pieces of an authority "[userinfo@]host[:port]" as written: views into the text.
struct Authority {
  std::string_view userinfo;
  std::string_view host;  // an IPv6 literal keeps its brackets
  // The text after the separating ':' (possibly empty); absent when there is no separator.
  std::optional<std::string_view> port;
};

// Splits an authority; nothing for a '[' without its ']' or a ']' followed by anything but ":port".
std::optional<Authority> split_authority(std::string_view authority);

// The authority of "scheme://authority[/?#...]" (the text before the first '/', '?' or '#' after
// "://"), or of a text without "://" taken whole up to that point.
std::string_view authority_text(std::string_view url);

}  // namespace tf
