#pragma once
// The command access-control authority: which page, in which window, may invoke which command.
// Pure logic, no toolkit: the bridge asks `Authority::decide` before any handler runs.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tf/result.hpp"
#include "tf/url.hpp"

namespace tf::shell {

// The scheme under which the application's own content is served (tfapp://localhost/...).
inline constexpr std::string_view app_scheme = "tfapp";
inline constexpr std::string_view app_host = "localhost";

// A compiled origin pattern such as "http://127.0.0.1:8899/*": scheme, host and port exact,
// no user information, path/query/fragment globs (empty or "/" mean "*").
struct UrlPattern {
  std::string text;
  std::string scheme;
  std::string host;
  std::optional<unsigned> port;
  std::string path = "*";
  std::string query = "*";
  std::string fragment = "*";

  bool matches(const Url& url) const;
};
std::optional<UrlPattern> compile_url_pattern(std::string_view text);

// '*' matches any run of characters, '?' one character; everything else is literal.
bool glob_match(std::string_view pattern, std::string_view text);

// Where an invoke comes from: the application's own content (local) or a remote page URL.
struct PageContext {
  bool local = false;
  std::string url;  // the committed top-frame URL
};
// The context of a page from its committed URL: local exactly for tfapp://localhost/...
PageContext page_context_for(std::string_view committed_url);

struct GrantEntry {
  bool local = false;                 // true: the app's own content; false: `remote` must match
  std::optional<UrlPattern> remote;   // set when !local
  std::vector<std::string> windows;   // glob patterns over window labels
  std::vector<std::string> webviews;  // glob patterns over web-view labels
};

class Authority {
 public:
  Authority() = default;  // refuses everything
  // allowed: command key -> the places it may be invoked from. denied entries refuse first.
  Authority(std::map<std::string, std::vector<GrantEntry>> allowed,
            std::map<std::string, std::vector<GrantEntry>> denied);

  // Ok, or the refusal text "Command {key} not allowed by ACL".
  Status<std::string> decide(std::string_view key, std::string_view window, std::string_view webview,
                             const PageContext& page) const;

  const std::map<std::string, std::vector<GrantEntry>>& allowed() const { return allowed_; }

 private:
  std::map<std::string, std::vector<GrantEntry>> allowed_;
  std::map<std::string, std::vector<GrantEntry>> denied_;
};

// Error texts of the bridge.
std::string not_allowed_text(std::string_view key);
std::string not_found_text(std::string_view key);

}  // namespace tf::shell
