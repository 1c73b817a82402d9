/*
 * Tests the shell's access rules: Authority::decide over the two maps of GrantEntry lists given to
 * its constructor, keyed by command name. It also covers glob_match's wildcard matching and how
 * compile_url_pattern splits or refuses URL patterns.
 */
#include "tf/shell/acl.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tf::shell {
namespace {

// The same local entry matching every window appears in both maps and decide refuses, so a match
// in the second map outweighs one in the first.
TEST(Acl, DenyEntriesWin) {
  GrantEntry local;
  local.local = true;
  local.windows = {"*"};
  Authority a({{"x", {local}}}, {{"x", {local}}});
  EXPECT_FALSE(a.decide("x", "main", "main", page_context_for("tfapp://localhost/")));
}

// The window label "other" matches nothing, so any grant comes through the webview label alone:
// "inner-1" fits "inner-*", "outer" does not.
TEST(Acl, WebviewPatternAlsoGrants) {
  GrantEntry local;
  local.local = true;
  local.webviews = {"inner-*"};
  Authority a({{"x", {local}}}, {});
  PageContext page = page_context_for("tfapp://localhost/");
  EXPECT_TRUE(a.decide("x", "other", "inner-1", page));
  EXPECT_FALSE(a.decide("x", "other", "outer", page));
}

// "*" matches the empty string and runs across '/'. '?' needs exactly one character, so "m?in"
// misses the three-letter "min".
TEST(Acl, Globs) {
  EXPECT_TRUE(glob_match("main", "main"));
  EXPECT_FALSE(glob_match("main", "main2"));
  EXPECT_TRUE(glob_match("*", ""));
  EXPECT_TRUE(glob_match("m*n", "main"));
  EXPECT_TRUE(glob_match("m?in", "main"));
  EXPECT_FALSE(glob_match("m?in", "min"));
  EXPECT_TRUE(glob_match("/*", "/a/b"));
}

TEST(Acl, PatternCompilation) {
  auto p = compile_url_pattern("http://127.0.0.1:8899/*");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->text, "http://127.0.0.1:8899/*");
  EXPECT_EQ(p->query, "*");
  EXPECT_EQ(p->fragment, "*");
  auto bare = compile_url_pattern("http://127.0.0.1:8899");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->path, "*");
  EXPECT_FALSE(compile_url_pattern("not a pattern"));
  EXPECT_FALSE(compile_url_pattern("http://u@127.0.0.1:8899/*"));
}

}  // namespace
}  // namespace tf::shell
