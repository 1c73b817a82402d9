// The application as the shell is built from it: identity, window, icon, grants and page.
#include <gtest/gtest.h>

#include <string>

#include "app/identity.hpp"
#include "app_identity.hpp"
#include "tf/shell/context.hpp"
#include "tf/testing/files.hpp"

namespace tallowfinch::app {
namespace {

using namespace tf::shell;

TEST(Context, BuiltOnItsThreadFromTheTable) {
  auto context = build_context_on_thread([] { return describe_application(); });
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

TEST(Identity, TheCodeAndTheBundleCarryOneIdentifierAndVersion) {
  EXPECT_EQ(kAppIdentifier, "com.olvendra.tallowfinch.cockpit");
  EXPECT_EQ(kAppVersion, "0.1.0");
  const std::string plist = tf::testing::read_file(TF_INFO_PLIST);
  const auto entry = [&](std::string_view key, std::string_view value) {
    return plist.find("<key>" + std::string(key) + "</key>\n  <string>" + std::string(value) + "</string>") !=
           std::string::npos;
  };
  EXPECT_TRUE(entry("CFBundleIdentifier", kAppIdentifier)) << plist;
  EXPECT_TRUE(entry("CFBundleShortVersionString", kAppVersion)) << plist;
  EXPECT_TRUE(entry("CFBundleVersion", kAppVersion)) << plist;
}

TEST(Context, IconIsOpaqueInsideAndTransparentInTheCorners) {
  GeneratedContext c = build_generated_context(describe_application({}));
  ASSERT_EQ(c.default_window_icon.rgba.size(), 512u * 512u * 4u);
  EXPECT_EQ(c.default_window_icon.width, 512u);
  auto alpha = [&](unsigned x, unsigned y) { return c.default_window_icon.rgba[(y * 512 + x) * 4 + 3]; };
  EXPECT_EQ(alpha(0, 0), 0);
  EXPECT_EQ(alpha(511, 511), 0);
  EXPECT_EQ(alpha(256, 256), 255);
}

TEST(Context, IconPixelsLiveAsLongAsTheLastRecordThatHoldsThem) {
  AppDescription app = describe_application({});
  std::weak_ptr<const void> pixels = app.default_window_icon.owner;
  const std::uint8_t* data = app.default_window_icon.rgba.data();
  GeneratedContext c = build_generated_context(std::move(app));
  // The context shares the description's pixels; nothing is copied.
  EXPECT_EQ(c.default_window_icon.rgba.data(), data);
  EXPECT_FALSE(pixels.expired());
  c.default_window_icon = Icon{};
  EXPECT_TRUE(pixels.expired());
}

}  // namespace
}  // namespace tallowfinch::app
