/*
 * Decides whether a command key may run for a given window label, webview label and page. A page's
 * committed URL becomes a PageContext, which is local only on the app's own scheme and host with
 * no userinfo or explicit port; remote pages are checked against compiled URL patterns whose path,
 * query and fragment are globs. A decision refuses when any deny entry for the key matches, or
 * when no allow entry does.
 */
#include "tf/shell/acl.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace tf::shell {

// Greedy glob with one-step backtracking: '?' takes one character and '*' any run, including none.
// For "a*c" against "abbc", the star first takes nothing, 'c' fails on 'b' twice, each time the
// star takes one more character, then 'c' matches and the result is true.
bool glob_match(std::string_view pattern, std::string_view text) {
  std::size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
      ++p;
      ++t;
    } else if (p < pattern.size() && pattern[p] == '*') {
      // Remember the star and where the text stood, so the star first tries to match nothing.
      star = p++;
      mark = t;
    } else if (star != std::string_view::npos) {
      // On a mismatch after a star, restart just past it with the star absorbing one more text
      // character.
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
  // A pattern with userinfo or without a host is refused.
  if (!url || !url->userinfo.empty() || url->host.empty()) return std::nullopt;
  UrlPattern pattern;
  pattern.text = std::string(text);
  pattern.scheme = url->scheme;
  pattern.host = url->host;
  pattern.port = url->port;
  // An omitted path, query or fragment becomes "*", so such a pattern accepts any value there.
  pattern.path = (url->path.empty() || url->path == "/") ? "*" : url->path;
  pattern.query = url->query.empty() ? "*" : url->query;
  pattern.fragment = url->fragment.empty() ? "*" : url->fragment;
  return pattern;
}

// Scheme, host and port must be equal; only the path, query and fragment are globbed, and a URL
// carrying userinfo never matches.
bool UrlPattern::matches(const Url& url) const {
  return url.scheme == scheme && url.userinfo.empty() && url.host == host && url.port == port &&
         glob_match(path, url.path) && glob_match(query, url.query) && glob_match(fragment, url.fragment);
}

PageContext page_context_for(std::string_view committed_url) {
  PageContext page;
  page.url = std::string(committed_url);
  if (auto url = parse_url(committed_url)) {
    // Writing the port out, even the default one, makes the page remote.
    page.local = url->scheme == app_scheme && url->host == app_host && url->userinfo.empty() && !url->explicit_port;
  }
  return page;
}

namespace {

bool entry_matches(const GrantEntry& entry, std::string_view window, std::string_view webview, const PageContext& page,
                   const std::optional<Url>& url) {
  // A local entry applies only to local pages. A remote entry applies only to remote pages whose
  // URL parsed and fits its pattern, so an unparsable remote URL matches no entry.
  if (entry.local) {
    if (!page.local) return false;
  } else {
    if (page.local || !entry.remote || !url || !entry.remote->matches(*url)) return false;
  }
  bool by_window = std::any_of(entry.windows.begin(), entry.windows.end(),
                               [&](const std::string& p) { return glob_match(p, window); });
  bool by_webview = std::any_of(entry.webviews.begin(), entry.webviews.end(),
                                [&](const std::string& p) { return glob_match(p, webview); });
  // Either label list is enough; an entry whose lists are both empty matches nothing.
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
  // Parsed once per decision, and only for remote pages.
  std::optional<Url> url = page.local ? std::nullopt : parse_url(page.url);
  // Deny wins over allow, and a key with no allow entries is always refused.
  if (any_matches(denied_, key, window, webview, page, url) ||
      !any_matches(allowed_, key, window, webview, page, url)) {
    return err(not_allowed_text(key));
  }
  return Unit{};
}

std::string not_allowed_text(std::string_view key) { return fmt::format("Command {} not allowed by ACL", key); }
std::string not_found_text(std::string_view key) { return fmt::format("Command {} not found", key); }

}  // namespace tf::shell
