// The whole onboarding in the real application, driven through WebKitWebDriver, beside the same
// loopback stand-ins that scripts/run starts (the test runs under scripts/standins, which prepares
// the bundle with stand-in members, the home, the keyring and the identity services): first launch
// on the sign-in screen, sign-in through the stand-in browser against the stand-in identity
// provider (TLS) and identity service, the models card from this machine's probe, the download from
// the stand-in model runtime, the hand-off to the stand-in cockpit on 127.0.0.1:8901, and the
// cockpit's narrow rights. A screenshot of each screen is kept in the build tree as an artefact.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "tf/encoding.hpp"
#include "tf/json.hpp"
#include "tf/testing/files.hpp"
#include "tf/testing/wait.hpp"
#include "tf/testing/webdriver.hpp"

namespace tallowfinch::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using tf::testing::page_until;
using tf::testing::read_file;
using tf::testing::WebDriver;

std::string required_env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

class OnboardingE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (bundle.empty() || log_file.empty()) {
      GTEST_FAIL() << "run under scripts/standins (TF_STANDINS_BUNDLE and TF_STANDINS_APP_LOG are not set)";
    }
    fs::create_directories(artefacts);
  }

  fs::path write_launcher() const {
    fs::path launcher = fs::path(required_env("HOME")) / "launch.sh";
    std::ofstream(launcher) << "#!/bin/sh\nexec '" << (bundle / "Contents/MacOS/tallowfinch").string()
                            << "' \"$@\" 2>>'" << log_file.string() << "'\n";
    fs::permissions(launcher, fs::perms::owner_all);
    return launcher;
  }

  void screenshot(WebDriver& driver, const std::string& name) {
    // Two frames later the screen shows what the page holds now.
    (void)driver.execute_async(
        "const done = arguments[arguments.length - 1];"
        "requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(done, 100)));");
    auto shot = driver.command("GET", "/screenshot");
    if (!shot.ok() || !shot.value().is_string()) {
      ADD_FAILURE() << "no screenshot for " << name;
      return;
    }
    auto png = tf::base64_decode(shot.value().get<std::string>());
    if (!png) return;
    std::ofstream(artefacts / (name + ".png"), std::ios::binary)
        .write(reinterpret_cast<const char*>(png->data()), static_cast<std::streamsize>(png->size()));
  }

  fs::path bundle = required_env("TF_STANDINS_BUNDLE");
  fs::path log_file = required_env("TF_STANDINS_APP_LOG");
  fs::path artefacts = fs::path(TF_ARTEFACT_DIR);
};

std::string page_text(WebDriver& driver, const std::string& expression) {
  tf::json::Value body = tf::json::Value::object();
  body["script"] = "var v = (" + expression + "); return v === undefined || v === null ? '' : String(v);";
  body["args"] = tf::json::Value::array();
  auto r = driver.command("POST", "/execute/sync", body);
  return r.ok() && r.value().is_string() ? r.value().get<std::string>()
                                         : "<" + (r.ok() ? std::string() : r.error()) + ">";
}

tf::json::Value page_call(WebDriver& driver, const std::string& command) {
  auto r = driver.execute_async(
      "const done = arguments[arguments.length - 1];"
      "window.tfShell.core.invoke('" +
      command + "').then(v => done({ok: v}), e => done({err: String(e)}));");
  return r.ok() ? r.value() : tf::json::Value();
}

TEST_F(OnboardingE2E, SignInModelsDownloadAndHandOffToTheCockpit) {
  WebDriver driver(4444, {});
  ASSERT_TRUE(driver.ready());
  auto session = driver.new_session(write_launcher().string());
  ASSERT_TRUE(session.ok()) << session.error() << "\n" << read_file(log_file);
  // A window about the size of the page's column keeps the screenshots small.
  tf::json::Value rect = tf::json::Value::object();
  rect["width"] = 480;
  rect["height"] = 720;
  (void)driver.command("POST", "/window/rect", rect);

  // First launch: no session, the sign-in screen.
  ASSERT_TRUE(page_until(driver, "document.getElementById('b-google')")) << read_file(log_file);
  screenshot(driver, "01-sign-in");

  // Sign in; the stand-in browser follows the provider's redirect to the app's loopback callback.
  page_text(driver, "document.getElementById('b-google').click()");
  ASSERT_TRUE(
      page_until(driver, "document.getElementById('b-dl') || document.querySelector('#screen > .msg.err')", 90s))
      << page_text(driver, "document.getElementById('screen').textContent") << "\n"
      << read_file(log_file);
  ASSERT_EQ(page_text(driver, "document.getElementById('b-dl') ? 'card' : 'error'"), "card")
      << page_text(driver, "document.getElementById('screen').textContent") << "\n"
      << read_file(log_file);
  EXPECT_EQ(page_text(driver, "document.querySelector('#screen .card-title').textContent"), "Add local AI models");
  EXPECT_FALSE(page_text(driver, "document.getElementById('b-dl').disabled") == "true");
  screenshot(driver, "02-models");

  // Download the recommended models from the stand-in runtime; the page then waits for the cockpit,
  // which may already be up.
  page_text(driver, "document.getElementById('b-dl').click()");
  const std::string handed_off = "location.href === 'http://127.0.0.1:8901/'";
  ASSERT_TRUE(page_until(
      driver, "document.getElementById('m')?.textContent === 'Starting tallowFinch…' || " + handed_off, 120s))
      << page_text(driver, "document.getElementById('screen').textContent") << "\n"
      << read_file(log_file);
  if (page_text(driver, handed_off) == "false") screenshot(driver, "03-starting");

  // The settings file now holds the downloaded models.
  const fs::path store =
      fs::path(std::getenv("XDG_DATA_HOME")) / "com.olvendra.tallowfinch.cockpit/tallowfinch.settings.json";
  auto saved = tf::json::parse(read_file(store));
  ASSERT_TRUE(saved.ok()) << read_file(store);
  EXPECT_EQ((*saved)["settings"]["models_ready"], true);
  EXPECT_FALSE((*saved)["settings"]["warm_models"].empty());

  // The stand-in engine serves the cockpit; the page replaces itself with it.
  ASSERT_TRUE(page_until(driver, handed_off + " && document.getElementById('cockpit')", 60s))
      << page_text(driver, "location.href") << "\n"
      << read_file(log_file);
  screenshot(driver, "04-cockpit");
  EXPECT_EQ(page_text(driver, "history.length"), "1");

  // The cockpit may call only the duplicate-copy commands.
  auto refused = page_call(driver, "get_settings");
  EXPECT_EQ(refused["err"], "Command get_settings not allowed by ACL") << tf::json::to_text(refused);
  auto duplicates = page_call(driver, "list_duplicate_copies");
  EXPECT_TRUE(duplicates.contains("ok")) << tf::json::to_text(duplicates);

  (void)driver.command("DELETE", "/window");
  driver.forget_session();
}

}  // namespace
}  // namespace tallowfinch::testing
