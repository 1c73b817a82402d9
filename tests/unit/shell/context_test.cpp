/*
 * Tests the generated shell context: the scripts build_generated_context produces from a default
 * description, and how build_context_on_thread reports a description that throws. It also checks
 * that parse_semantic_version accepts only a strict three-part form.
 */
#include "tf/shell/context.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include "scripts.hpp"

namespace tf::shell {
namespace {

// There are exactly three scripts in a fixed order. The first defines window.tfShell and lists
// each namespace at a four-space indent, the second adds api.autostart, and the third adds
// api.store.
TEST(Context, ScriptApiTextsInOrder) {
  GeneratedContext c = build_generated_context(AppDescription{});
  ASSERT_EQ(c.global_scripts.size(), 3u);
  EXPECT_NE(c.global_scripts[0].find("window.tfShell = {"), std::string::npos);
  for (const char* ns : {"app:", "core:", "dpi:", "event:", "image:", "menu:", "mocks:", "path:", "tray:", "webview:",
                         "webviewWindow:", "window:"}) {
    EXPECT_NE(c.global_scripts[0].find(std::string("    ") + ns), std::string::npos) << ns;
  }
  EXPECT_NE(c.global_scripts[1].find("api.autostart = {"), std::string::npos);
  EXPECT_NE(c.global_scripts[2].find("api.store = {"), std::string::npos);
}

// The exception thrown while building the description does not escape the call; it comes back as
// an error of kind build_failed.
TEST(Context, ADescriptionThatThrowsIsAFailedBuild) {
  auto context = build_context_on_thread([]() -> AppDescription { throw std::logic_error("defect"); });
  ASSERT_FALSE(context);
  EXPECT_EQ(context.error().kind, ContextThreadError::Kind::build_failed);
}

// Only three dot-separated decimal parts are accepted. A leading zero as in "01", letters, a
// missing or extra part, or a trailing '-' are all refused.
TEST(Context, SemanticVersions) {
  EXPECT_EQ(parse_semantic_version("0.1.0"), (SemanticVersion{0, 1, 0}));
  EXPECT_EQ(parse_semantic_version("10.20.30"), (SemanticVersion{10, 20, 30}));
  for (const char* bad : {"", "0.1", "0.1.0.1", "01.1.0", "a.b.c", "0.1.0-"}) {
    EXPECT_FALSE(parse_semantic_version(bad)) << bad;
  }
}

}  // namespace
}  // namespace tf::shell
