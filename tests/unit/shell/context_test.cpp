#include "tf/shell/context.hpp"

#include <gtest/gtest.h>

#include "scripts.hpp"

namespace tf::shell {
namespace {

TEST(Context, BuiltOnItsThreadFromTheTable) {
  auto context = build_context_on_thread(embedded_ui_assets());
  ASSERT_TRUE(context);
  const GeneratedContext& c = *context;
  EXPECT_EQ(c.config.product_name, "tallowFinch");
  EXPECT_EQ(c.config.identifier, "com.olvendra.tallowfinch.cockpit");
  EXPECT_EQ(c.package_info.version, (SemanticVersion{0, 1, 0}));
  EXPECT_EQ(c.package_info.crate_name, "tallowfinch-cockpit");
  EXPECT_EQ(c.package_info.description.size(), 70u);
  EXPECT_EQ(c.assets.files.count("/index.html"), 1u);
  EXPECT_FALSE(c.app_icon);
  ASSERT_EQ(c.config.windows.size(), 1u);
  const WindowConfig& w = c.config.windows[0];
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.url, "index.html");
  EXPECT_EQ(std::make_pair(w.width, w.height), std::make_pair(2080, 1180));
  EXPECT_EQ(std::make_pair(w.min_width, w.min_height), std::make_pair(760, 560));
  EXPECT_FALSE(w.center);
  EXPECT_TRUE(w.transparent);
  EXPECT_EQ(c.authority.allowed().size(), 120u);
}

TEST(Context, IconIsOpaqueInsideAndTransparentInTheCorners) {
  GeneratedContext c = build_generated_context({});
  ASSERT_EQ(c.default_window_icon.rgba.size(), 512u * 512u * 4u);
  EXPECT_EQ(c.default_window_icon.width, 512u);
  auto alpha = [&](unsigned x, unsigned y) { return c.default_window_icon.rgba[(y * 512 + x) * 4 + 3]; };
  EXPECT_EQ(alpha(0, 0), 0);
  EXPECT_EQ(alpha(511, 511), 0);
  EXPECT_EQ(alpha(256, 256), 255);
  // The record refers to the same pixels each time; nothing is copied.
  EXPECT_EQ(build_generated_context({}).default_window_icon.rgba.data(), c.default_window_icon.rgba.data());
}

TEST(Context, ScriptApiTextsInOrder) {
  GeneratedContext c = build_generated_context({});
  ASSERT_EQ(c.global_scripts.size(), 3u);
  EXPECT_NE(c.global_scripts[0].find("window.tfShell = {"), std::string::npos);
  for (const char* ns : {"app:", "core:", "dpi:", "event:", "image:", "menu:", "mocks:", "path:", "tray:", "webview:",
                         "webviewWindow:", "window:"}) {
    EXPECT_NE(c.global_scripts[0].find(std::string("    ") + ns), std::string::npos) << ns;
  }
  EXPECT_NE(c.global_scripts[1].find("api.autostart = {"), std::string::npos);
  EXPECT_NE(c.global_scripts[2].find("api.store = {"), std::string::npos);
}

TEST(Context, SemanticVersions) {
  EXPECT_EQ(parse_semantic_version("0.1.0"), (SemanticVersion{0, 1, 0}));
  EXPECT_EQ(parse_semantic_version("10.20.30"), (SemanticVersion{10, 20, 30}));
  for (const char* bad : {"", "0.1", "0.1.0.1", "01.1.0", "a.b.c", "0.1.0-"}) {
    EXPECT_FALSE(parse_semantic_version(bad)) << bad;
  }
}

}  // namespace
}  // namespace tf::shell
