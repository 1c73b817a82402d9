// The application's grants: which page may invoke which command, and that every row of the
// command table is granted.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "app/command_rows.hpp"
#include "app/identity.hpp"
#include "tf/shell/acl.hpp"
#include "tf/testing/fake_app.hpp"

namespace tallowfinch::app {
namespace {

using tf::shell::Authority;
using tf::shell::page_context_for;

const Authority& authority() {
  static const Authority a = build_authority();
  return a;
}

std::string decide(const std::string& key, const std::string& url, const std::string& window = "main") {
  auto d = authority().decide(key, window, window, page_context_for(url));
  return d ? "allowed" : d.error();
}

constexpr const char* own = "tfapp://localhost/index.html";
constexpr const char* peer = "http://127.0.0.1:8899/";
constexpr const char* cockpit = "http://127.0.0.1:8901/";

// A row without a grant would be refused to every page; a grant without a row would answer
// "not found". Both lists name the same commands.
TEST(Acl, GrantedCommandsAreTheRowsOfTheCommandTable) {
  std::vector<std::string> rows;
  const Context ctx = make_context(nullptr, nullptr, nullptr, tf::testing::inline_executor());
  for (const auto& row : command_rows(ctx)) rows.push_back(row.name);
  std::sort(rows.begin(), rows.end());
  std::vector<std::string> granted = application_commands();
  std::sort(granted.begin(), granted.end());
  EXPECT_EQ(rows, granted);
  for (const auto& name : rows) EXPECT_EQ(authority().allowed().count(name), 1u) << name;
}

TEST(Acl, GrantCounts) {
  EXPECT_EQ(application_commands().size(), 28u);
  EXPECT_EQ(granted_builtin_commands().size(), 92u);
  EXPECT_EQ(authority().allowed().size(), 120u);
}

TEST(Acl, EveryApplicationCommandPerOrigin) {
  for (const auto& name : application_commands()) {
    SCOPED_TRACE(name);
    const std::string refused = "Command " + name + " not allowed by ACL";
    EXPECT_EQ(decide(name, own), "allowed");
    bool dup = is_duplicate_copy_command(name);
    EXPECT_EQ(decide(name, peer), dup ? refused : "allowed");
    EXPECT_EQ(decide(name, cockpit), dup ? "allowed" : refused);
  }
}

TEST(Acl, EveryGrantedBuiltinPerOrigin) {
  for (const auto& key : granted_builtin_commands()) {
    SCOPED_TRACE(key);
    EXPECT_EQ(decide(key, own), "allowed");
    EXPECT_EQ(decide(key, peer), "allowed");
    EXPECT_EQ(decide(key, cockpit), "Command " + key + " not allowed by ACL");
  }
}

TEST(Acl, DecisionTable) {
  struct Case {
    std::string key, url, window, expected;
  };
  const std::string ok = "allowed";
  auto no = [](const std::string& key) { return "Command " + key + " not allowed by ACL"; };
  const std::vector<Case> cases = {
      // Any path, query or fragment on the two loopback origins.
      {"get_status", "http://127.0.0.1:8899/a/b?x=1&y=2#frag", "main", ok},
      {"get_status", "http://127.0.0.1:8899", "main", ok},
      {"get_status", "HTTP://127.0.0.1:8899/", "main", ok},
      {"list_duplicate_copies", "http://127.0.0.1:8901/dashboard?tab=2#x", "main", ok},
      {"trash_duplicate_copy", "http://127.0.0.1:8901", "main", ok},
      {"get_settings", "http://127.0.0.1:8901/", "main", no("get_settings")},
      {"cockpit_ready", "http://127.0.0.1:8901/", "main", no("cockpit_ready")},
      {"plugin:window|title", "http://127.0.0.1:8901/", "main", no("plugin:window|title")},
      {"list_duplicate_copies", "http://127.0.0.1:8899/x", "main", no("list_duplicate_copies")},
      // Look-alikes of the loopback origins.
      {"get_status", "https://127.0.0.1:8899/", "main", no("get_status")},
      {"dismiss_duplicate_notice", "https://127.0.0.1:8901/", "main", no("dismiss_duplicate_notice")},
      {"get_status", "http://localhost:8899/", "main", no("get_status")},
      {"dismiss_duplicate_notice", "http://localhost:8901/", "main", no("dismiss_duplicate_notice")},
      {"get_status", "http://127.0.0.1:8898/", "main", no("get_status")},
      {"get_status", "http://127.0.0.1/", "main", no("get_status")},
      {"get_status", "http://127.0.0.1:88990/", "main", no("get_status")},
      {"get_status", "http://127.0.0.1:88991/", "main", no("get_status")},
      {"get_status", "http://user@127.0.0.1:8899/", "main", no("get_status")},
      {"get_status", "http://user:pw@127.0.0.1:8899/", "main", no("get_status")},
      {"get_status", "http://127.0.0.1:8899@evil.example/", "main", no("get_status")},
      {"get_status", "http://127.0.0.1.evil.example:8899/", "main", no("get_status")},
      {"get_status", "http://[::1]:8899/", "main", no("get_status")},
      {"get_status", "ws://127.0.0.1:8899/", "main", no("get_status")},
      {"get_status", "about:blank", "main", no("get_status")},
      {"get_status", "", "main", no("get_status")},
      // Other windows get nothing, whatever the origin.
      {"get_status", own, "other", no("get_status")},
      {"get_status", peer, "main2", no("get_status")},
      {"list_duplicate_copies", cockpit, "Main", no("list_duplicate_copies")},
      // The app scheme counts as own content only on its own host.
      {"get_status", "tfapp://localhost/", "main", ok},
      {"get_status", "tfapp://localhost/anything/else?q#f", "main", ok},
      {"get_status", "tfapp://evil/index.html", "main", no("get_status")},
      {"get_status", "tfapp://localhost:8899/index.html", "main", no("get_status")},
      // Plug-in commands and ungranted built-ins are refused everywhere.
      {"plugin:store|get", own, "main", no("plugin:store|get")},
      {"plugin:store|set", peer, "main", no("plugin:store|set")},
      {"plugin:autostart|enable", own, "main", no("plugin:autostart|enable")},
      {"plugin:autostart|is_enabled", peer, "main", no("plugin:autostart|is_enabled")},
      {"plugin:window|set_size", own, "main", no("plugin:window|set_size")},
      {"plugin:window|close", peer, "main", no("plugin:window|close")},
      {"plugin:webview|webview_close", own, "main", no("plugin:webview|webview_close")},
      {"plugin:app|app_hide", own, "main", no("plugin:app|app_hide")},
      // Names are matched exactly; unknown names are refused before any handler.
      {"no_such_command", own, "main", no("no_such_command")},
      {"get_status ", own, "main", no("get_status ")},
      {"GET_STATUS", own, "main", no("GET_STATUS")},
      {"", own, "main", no("")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key + " from " + c.url + " in " + c.window);
    EXPECT_EQ(decide(c.key, c.url, c.window), c.expected);
  }
}

}  // namespace
}  // namespace tallowfinch::app
