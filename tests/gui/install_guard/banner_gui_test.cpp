// The duplicate-copy banner on a loopback cockpit page at 127.0.0.1:8901 in a real window, with
// copies in folders whose names carry markup and replacement patterns: the names show as text,
// no element is injected, trashing removes the row, and dismissing hides the banner for good.
#include <gtest/gtest.h>

#include <thread>

#include "app/application.hpp"
#include "app/command_rows.hpp"
#include "app/context.hpp"
#include "app/page_load.hpp"
#include "core/command_table.hpp"
#include "install_guard/duplicates.hpp"
#include "tf/platform/trash.hpp"
#include "tf/testing/bundle_folder.hpp"
#include "tf/testing/test_host.hpp"
#include "tf_fakes/http_server.hpp"

namespace tallowfinch::install_guard {
namespace {

namespace fs = std::filesystem;
using tf::testing::TestHost;
using tf_fakes::html_pages;
using tf_fakes::HttpServer;

const std::string kPage = "<!doctype html><html><body><p>cockpit</p></body></html>";
const std::string kHostile = "<img src=x onerror=window.__pwned=1>$&$'$` <script>window.__pwned=2<";

// The real command table behind the bridge (the duplicate commands ignore the managed state).
void use_command_table(tf::shell::Builder& builder) {
  const tallowfinch::core::Spawner on_a_thread = [](std::function<void()> work) {
    std::thread(std::move(work)).detach();
  };
  // The duplicate-copy rows need no application, state or slots.
  const auto ctx =
      tallowfinch::app::make_context(nullptr, nullptr, nullptr, tallowfinch::core::Executor(on_a_thread, on_a_thread));
  auto table =
      std::make_shared<const tallowfinch::core::CommandTable>(ctx.executor, tallowfinch::app::command_rows(ctx));
  builder.invoke_handler(tallowfinch::app::command_invoke_handler(std::move(table)));
}

class Banner : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(host_.spin_until([&] { return !host_.finished_urls().empty(); }));
    home_ = fs::canonical(std::getenv("HOME"));
  }
  // Loads the page and runs the page-load hook for the finished load, as the shell does.
  void load(const std::string& url) {
    ASSERT_TRUE(host_.navigate(url));
    tallowfinch::app::on_page_load(host_.handle(), {"main", tf::shell::PageLoadKind::finished, url});
    host_.spin_for(std::chrono::milliseconds(300));
  }
  std::string page(const std::string& expression) {
    auto r = host_.call("return " + expression + ";");
    return r ? *r : "error: " + r.error();
  }
  TestHost host_{use_command_table};
  HttpServer cockpit_{html_pages({}, kPage), std::nullopt, 8901};
  HttpServer onboarding_{html_pages({}, kPage), std::nullopt, 8899};
  fs::path home_;
};

TEST_F(Banner, HostileNamesShowAsTextAndTrashingTheLastRowDismisses) {
  const fs::path copy = home_ / "Downloads" / kHostile / "tallowFinch.app";
  tf::testing::make_bundle(copy);
  // The real scan over the home folder finds it (no running copy of our own here).
  auto found = find_duplicate_copies(live_scan_env(std::nullopt));
  ASSERT_EQ(found, (std::vector<DuplicateCopy>{{copy, DuplicateAction::trash}}));
  replace_duplicate_copies(found);

  load("http://127.0.0.1:8899/");
  EXPECT_EQ(page("document.querySelectorAll('[role=status]').length"), "0");

  load("http://127.0.0.1:8901/");
  EXPECT_EQ(page("document.querySelectorAll('[role=status]').length"), "1");
  std::string expected;
  tf::json::append_string_literal(
      expected, "Another copy of tallowFinch was found at " + copy.string() + " — you can move it to the Trash.");
  EXPECT_EQ(page("document.querySelector('[data-row] span').textContent"), expected);
  EXPECT_EQ(page("document.querySelector('[data-row] button').textContent"), "\"Move to Trash\"");
  EXPECT_EQ(page("document.querySelectorAll('img, script, b').length"), "0");
  EXPECT_EQ(page("typeof window.__pwned"), "\"undefined\"");
  // A second hook call on the same page shows no second bar.
  tallowfinch::app::on_page_load(host_.handle(), {"main", tf::shell::PageLoadKind::finished, "http://127.0.0.1:8901/"});
  host_.spin_for(std::chrono::milliseconds(200));
  EXPECT_EQ(page("document.querySelectorAll('[role=status]').length"), "1");

  ASSERT_TRUE(host_.call("document.querySelector('[data-row] button').click(); return null;"));
  ASSERT_TRUE(host_.spin_until([&] { return page("document.querySelectorAll('[role=status]').length") == "0"; }));
  EXPECT_FALSE(fs::exists(copy));
  EXPECT_TRUE(fs::exists(tf::platform::home_trash_dir() / "files/tallowFinch.app/Contents/Info.plist"));
  EXPECT_TRUE(duplicates_dismissed());
  EXPECT_TRUE(duplicate_copies().empty());

  // Gone for good in this process, whatever the list holds.
  replace_duplicate_copies(found);
  load("http://127.0.0.1:8901/");
  EXPECT_EQ(page("document.querySelectorAll('[role=status]').length"), "0");
}

TEST_F(Banner, AFailedTrashShowsTheErrorAndDismissHidesForGood) {
  const fs::path missing = home_ / kHostile / "tallowFinch.app";
  replace_duplicate_copies({{missing, DuplicateAction::trash}});
  load("http://127.0.0.1:8901/");
  ASSERT_EQ(page("document.querySelectorAll('[data-row]').length"), "1");
  ASSERT_TRUE(host_.call("document.querySelector('[data-row] button').click(); return null;"));
  ASSERT_TRUE(host_.spin_until([&] {
    return page("document.querySelector('[data-row] span').textContent").find("Couldn") != std::string::npos;
  }));
  std::string expected;
  tf::json::append_string_literal(expected, "Another copy of tallowFinch was found at " + missing.string() +
                                                " — you can move it to the Trash.  (Couldn\u2019t do that: " +
                                                missing.string() + ": No such file or directory (os error 2))");
  EXPECT_EQ(page("document.querySelector('[data-row] span').textContent"), expected);
  EXPECT_EQ(page("document.querySelector('[data-row] button').disabled"), "false");
  EXPECT_EQ(page("document.querySelectorAll('img, script, b').length"), "0");
  EXPECT_FALSE(duplicates_dismissed());

  ASSERT_TRUE(host_.call("Array.from(document.querySelectorAll('[role=status] button')).pop().click(); return null;"));
  ASSERT_TRUE(host_.spin_until([&] { return duplicates_dismissed(); }));
  EXPECT_EQ(page("document.querySelectorAll('[role=status]').length"), "0");
  EXPECT_EQ(page("window.__tfDupBanner"), "false");
  load("http://127.0.0.1:8901/");
  EXPECT_EQ(page("document.querySelectorAll('[role=status]').length"), "0");
}

}  // namespace
}  // namespace tallowfinch::install_guard
