// Opening a URL through the default handler, with a stand-in browser registered for the test.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "tf/platform/open_url.hpp"
#include "tf/testing/files.hpp"
#include "tf/testing/temp_dir.hpp"
#include "tf/testing/wait.hpp"
#include "tf_fakes/fake_browser.hpp"

namespace {

// The stand-in browser writes its argument with one write: the file's text once it has any.
std::string wait_for_file(const std::string& path) {
  std::error_code ec;
  if (!tf::testing::eventually([&] { return std::filesystem::file_size(path, ec) > 0 && !ec; },
                               std::chrono::seconds(15))) {
    return "(browser never ran)";
  }
  return tf::testing::read_file(path);
}

TEST(OpenUrl, HandsTheExactUrlToTheDefaultBrowser) {
  tf::testing::TempDir dir{"tf-open-url"};
  const std::string out = (dir.path() / "opened.txt").string();
  auto home = tf_fakes::install_fake_browser({"/bin/sh", "-c", "printf %s \"$1\" > \"$0\"", out});

  const std::string url =
      "https://127.0.0.1:4443/authorize?response_type=code&redirect_uri=http%3A%2F%2F127.0.0.1%3A8902%2Fcallback"
      "&scope=openid%20profile&login_hint=a%40b.example";
  auto r = tf::platform::open_url(url);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(wait_for_file(out), url);
  tf_fakes::remove_fake_browser(home);
}

TEST(OpenUrl, NoHandlerIsAnError) {
  auto home = tf_fakes::install_fake_browser({"/bin/true"});
  auto r = tf::platform::open_url("tf-no-such-scheme://x");
  ASSERT_FALSE(r.ok());
  EXPECT_FALSE(r.error().empty());
  tf_fakes::remove_fake_browser(home);
}

}  // namespace
