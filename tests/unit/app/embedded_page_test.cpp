#include <gtest/gtest.h>

#include <vector>

#include "app/identity.hpp"
#include "tf/shell/assets.hpp"
#include "tf/testing/files.hpp"

namespace tf::shell {
namespace {

using tf::testing::read_file;

TEST(Assets, EmbeddedPageIsTheSourceFile) {
  EmbeddedAssets assets = tallowfinch::app::embedded_ui_assets();
  ASSERT_EQ(assets.files.count("/index.html"), 1u);
  EXPECT_TRUE(assets.global_hashes.empty());
  EXPECT_TRUE(assets.html_hashes.empty());
  auto served = serve_asset(assets, "/index.html");
  ASSERT_TRUE(served) << served.error();
  EXPECT_EQ(served->body, read_file(std::string(TF_UI_DIR) + "/index.html"));
  EXPECT_EQ(served->media_type, "text/html");
}

TEST(Assets, EveryPathYieldsThePage) {
  EmbeddedAssets assets = tallowfinch::app::embedded_ui_assets();
  const std::string page = serve_asset(assets, "/index.html").value().body;
  for (const char* path : {"", "/", "index.html", "/index", "/index.html", "/nope", "/a/b/c", "/style.css",
                           "/../etc/passwd", "//index.html", "/%2e%2e/"}) {
    SCOPED_TRACE(path);
    auto served = serve_asset(assets, path);
    ASSERT_TRUE(served);
    EXPECT_EQ(served->key, "/index.html");
    EXPECT_EQ(served->body, page);
  }
}

TEST(Assets, ResolutionOrder) {
  EmbeddedAssets assets;
  const std::uint8_t none[] = {0};
  for (const char* key : {"/index.html", "/about.html", "/docs/index.html", "/app.js", "/about"}) {
    assets.files.emplace(key, std::span<const std::uint8_t>(none, 1));
  }
  struct Case {
    const char* path;
    const char* key;
  };
  for (const Case& c : std::vector<Case>{{"/app.js", "/app.js"},
                                         {"app.js", "/app.js"},
                                         {"/about", "/about"},  // unchanged first
                                         {"/docs", "/docs/index.html"},
                                         {"/docs/", "/index.html"},
                                         {"/missing.js", "/index.html"},
                                         {"", "/index.html"}}) {
    EXPECT_EQ(resolve_asset_key(assets, c.path), c.key) << c.path;
  }
  EXPECT_EQ(media_type_for("/app.js"), "text/javascript");
  EXPECT_EQ(media_type_for("/x.css"), "text/css");
  EXPECT_EQ(media_type_for("/about"), "application/octet-stream");
}

TEST(Assets, BadStreamsGiveAnErrorAnswer) {
  EmbeddedAssets good = tallowfinch::app::embedded_ui_assets();
  auto stream = good.files.at("/index.html");
  std::vector<std::uint8_t> bytes(stream.begin(), stream.end());
  std::vector<std::uint8_t> truncated(bytes.begin(), bytes.begin() + static_cast<long>(bytes.size() / 2));
  std::vector<std::uint8_t> trailing = bytes;
  trailing.push_back(0x42);
  std::vector<std::uint8_t> garbage = {0xff, 0xff, 0xff, 0xff, 0x12, 0x34, 0x56};
  std::vector<std::uint8_t> flipped = bytes;
  for (std::size_t i = 8; i < flipped.size(); i += 7) flipped[i] ^= 0x5a;
  std::vector<std::uint8_t> empty;
  for (const auto* bad : {&truncated, &trailing, &garbage, &flipped, &empty}) {
    EmbeddedAssets assets;
    assets.files.emplace("/index.html", std::span<const std::uint8_t>(bad->data(), bad->size()));
    auto served = serve_asset(assets, "/index.html");
    ASSERT_FALSE(served);
    EXPECT_NE(served.error().find("/index.html could not be decoded"), std::string::npos) << served.error();
  }
  EXPECT_FALSE(serve_asset(EmbeddedAssets{}, "/"));
}

TEST(Assets, OutputLimit) {
  EmbeddedAssets assets = tallowfinch::app::embedded_ui_assets();
  auto stream = assets.files.at("/index.html");
  EXPECT_FALSE(brotli_decode(stream, 10));
  EXPECT_TRUE(brotli_decode(stream));
}

}  // namespace
}  // namespace tf::shell
