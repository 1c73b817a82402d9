#include "tf/shell/acl.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "tf/text.hpp"

namespace tf::shell {
namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

std::optional<unsigned> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80u;
  if (scheme == "https" || scheme == "wss") return 443u;
  return std::nullopt;
}

bool is_special(std::string_view scheme) { return default_port(scheme).has_value(); }

}  // namespace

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
  url.scheme = tf::ascii_lower(text.substr(0, colon));
  std::string_view rest = text.substr(colon + 1);
  if (rest.substr(0, 2) != "//") return std::nullopt;
  rest.remove_prefix(2);

  std::size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  std::string_view tail = end == std::string_view::npos ? std::string_view{} : rest.substr(end);

  std::size_t at = authority.rfind('@');
  if (at != std::string_view::npos) {
    url.userinfo = std::string(authority.substr(0, at));
    authority.remove_prefix(at + 1);
  }
  std::string_view host = authority;
  std::string_view port;
  bool has_port = false;
  if (!authority.empty() && authority[0] == '[') {
    std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(0, close + 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return std::nullopt;
      has_port = true;
      port = after.substr(1);
    }
  } else if (std::size_t pc = authority.rfind(':'); pc != std::string_view::npos) {
    host = authority.substr(0, pc);
    has_port = true;
    port = authority.substr(pc + 1);
  }
  if (host.empty() && is_special(url.scheme)) return std::nullopt;
  url.host = tf::ascii_lower(host);
  url.explicit_port = has_port && !port.empty();
  if (url.explicit_port) {
    unsigned value = 0;
    for (char c : port) {
      if (!is_digit(c)) return std::nullopt;
      value = value * 10 + static_cast<unsigned>(c - '0');
      if (value > 65535) return std::nullopt;
    }
    if (default_port(url.scheme) != value) url.port = value;
  }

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

bool glob_match(std::string_view pattern, std::string_view text) {
  std::size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
      ++p;
      ++t;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

std::optional<UrlPattern> compile_url_pattern(std::string_view text) {
  auto url = parse_url(text);
  if (!url || !url->userinfo.empty() || url->host.empty()) return std::nullopt;
  UrlPattern pattern;
  pattern.text = std::string(text);
  pattern.scheme = url->scheme;
  pattern.host = url->host;
  pattern.port = url->port;
  pattern.path = (url->path.empty() || url->path == "/") ? "*" : url->path;
  pattern.query = url->query.empty() ? "*" : url->query;
  pattern.fragment = url->fragment.empty() ? "*" : url->fragment;
  return pattern;
}

bool UrlPattern::matches(const Url& url) const {
  return url.scheme == scheme && url.userinfo.empty() && url.host == host && url.port == port &&
         glob_match(path, url.path) && glob_match(query, url.query) && glob_match(fragment, url.fragment);
}

PageContext page_context_for(std::string_view committed_url) {
  PageContext page;
  page.url = std::string(committed_url);
  if (auto url = parse_url(committed_url)) {
    page.local = url->scheme == app_scheme && url->host == app_host && url->userinfo.empty() && !url->explicit_port;
  }
  return page;
}

namespace {

bool entry_matches(const GrantEntry& entry, std::string_view window, std::string_view webview,
                   const PageContext& page, const std::optional<Url>& url) {
  if (entry.local) {
    if (!page.local) return false;
  } else {
    if (page.local || !entry.remote || !url || !entry.remote->matches(*url)) return false;
  }
  bool by_window = std::any_of(entry.windows.begin(), entry.windows.end(),
                               [&](const std::string& p) { return glob_match(p, window); });
  bool by_webview = std::any_of(entry.webviews.begin(), entry.webviews.end(),
                                [&](const std::string& p) { return glob_match(p, webview); });
  return by_window || by_webview;
}

bool any_matches(const std::map<std::string, std::vector<GrantEntry>>& grants, std::string_view key,
                 std::string_view window, std::string_view webview, const PageContext& page,
                 const std::optional<Url>& url) {
  auto it = grants.find(std::string(key));
  if (it == grants.end()) return false;
  return std::any_of(it->second.begin(), it->second.end(),
                     [&](const GrantEntry& e) { return entry_matches(e, window, webview, page, url); });
}

}  // namespace

Authority::Authority(std::map<std::string, std::vector<GrantEntry>> allowed,
                     std::map<std::string, std::vector<GrantEntry>> denied)
    : allowed_(std::move(allowed)), denied_(std::move(denied)) {}

Status<std::string> Authority::decide(std::string_view key, std::string_view window, std::string_view webview,
                                      const PageContext& page) const {
  std::optional<Url> url = page.local ? std::nullopt : parse_url(page.url);
  if (any_matches(denied_, key, window, webview, page, url) ||
      !any_matches(allowed_, key, window, webview, page, url)) {
    return err(not_allowed_text(key));
  }
  return Unit{};
}

std::string not_allowed_text(std::string_view key) { return fmt::format("Command {} not allowed by ACL", key); }
std::string not_found_text(std::string_view key) { return fmt::format("Command {} not found", key); }

}  // namespace tf::shell
