// The whole onboarding in the real application, driven through WebKitWebDriver: first launch on the
// sign-in screen, sign-in through the stand-in browser against the stand-in identity provider (TLS)
// and identity service, the models card from this machine's probe, the download from the stand-in
// model runtime, the hand-off that waits for a cockpit that comes up late on 127.0.0.1:8901, and
// the cockpit's narrow rights. Runs in its own network namespace, D-Bus session (with a Secret
// Service) and X display. A screenshot of each screen is kept in the build tree as an artefact.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

#include "../../gui/shell/loopback_server.hpp"
#include "../app/webdriver.hpp"
#include "bundle_fixture.hpp"
#include "identity_fakes.hpp"
#include "tf/encoding.hpp"
#include "tf/json.hpp"
#include "tf_fakes/fake_browser.hpp"
#include "tf_fakes/test_ca.hpp"

namespace tallowfinch::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kClientId = "Kq7TmW2xLp4NvB8zRc3JhF6dYs1GaE5u";

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

class OnboardingE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(home);
    fs::create_directories(artefacts);
    // The stand-in model runtime under the runtime's name, on the port the application gives it.
    // Until the test says so its pulls fail, so that a launch-time convergence installs nothing
    // and the onboarding shows its models card; then a runtime whose pulls succeed takes the port.
    fs::remove(fx.ollama());
    const std::string runtime = std::string("'") + TF_FAKE_MODEL_RUNTIME + "'";
    const std::string go = "'" + pulls_allowed.string() + "'";
    std::ofstream(fx.ollama()) << "#!/bin/sh\n"
                               << "port=${OLLAMA_HOST##*:}\n"
                               << runtime << " --port \"$port\" --pull 404 & first=$!\n"
                               << "while [ ! -e " << go << " ]; do sleep 0.1; done\n"
                               << "kill $first; wait $first\n"
                               << runtime << " --port \"$port\" --pull ok > " << go << ".out & second=$!\n"
                               << "trap 'kill $second' TERM INT\n"
                               << "wait $second\n";
    fs::permissions(fx.ollama(), fs::perms::owner_all);
  }

  void TearDown() override {
    tf_fakes::remove_fake_browser(browser_home);
    tf_fakes::remove_test_ca(ca);
  }

  std::map<std::string, std::string> env() const {
    return {{"HOME", home.string()},
            {"SSL_CERT_FILE", ca.ca_cert},
            {"TF_AUTH0_DOMAIN", provider.domain()},
            {"TF_AUTH0_CLIENT_ID", kClientId},
            {"TF_IDENTITY_URL", service.base_url()},
            {"TF_SKIP_INSTALL_CHECKS", "1"},
            // The engine member never answers; the test brings the cockpit up itself, late.
            {"FAKE_MEMBER_NO_LISTEN", "engine"}};
  }

  fs::path write_launcher() const {
    fs::path launcher = fx.root() / "launch.sh";
    std::ofstream(launcher) << "#!/bin/sh\nexec '" << fx.main_binary().string() << "' \"$@\" 2>>'"
                            << log_file.string() << "'\n";
    fs::permissions(launcher, fs::perms::owner_all);
    return launcher;
  }

  void screenshot(WebDriver& driver, const std::string& name) {
    // Two frames later the screen shows what the page holds now.
    (void)driver.execute_async("const done = arguments[arguments.length - 1];"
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

  tf::testing::BundleFixture fx{tf::testing::BundleOptions{.main_binary = TF_APP_PATH}};
  fs::path home = fx.root() / "home";
  fs::path log_file = fx.root() / "app.log";
  fs::path pulls_allowed = fx.root() / "pulls-allowed";
  fs::path artefacts = fs::path(TF_ARTEFACT_DIR);
  tf_fakes::TestCa ca = tf_fakes::make_test_ca();
  tf_fakes::FakeIdentityProvider provider{ca.server_files(), kClientId};
  tf_fakes::FakeIdentityService service{"id-token-of-the-user"};
  tf_fakes::FakeBrowserHome browser_home =
      tf_fakes::install_fake_browser({TF_FAKE_BROWSER, (fx.root() / "browser.log").string()});
};

bool eventually(const std::function<bool()>& condition, std::chrono::seconds limit = 60s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return condition();
}

// Runs a script in the page until it returns true (WebDriver's synchronous execute).
bool page_until(WebDriver& driver, const std::string& condition, std::chrono::seconds limit = 60s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    tf::json::Value body = tf::json::Value::object();
    body["script"] = "try { return !!(" + condition + "); } catch (e) { return false; }";
    body["args"] = tf::json::Value::array();
    auto r = driver.command("POST", "/execute/sync", body);
    if (r.ok() && r.value() == true) return true;
    std::this_thread::sleep_for(200ms);
  }
  return false;
}

std::string page_text(WebDriver& driver, const std::string& expression) {
  tf::json::Value body = tf::json::Value::object();
  body["script"] = "var v = (" + expression + "); return v === undefined || v === null ? '' : String(v);";
  body["args"] = tf::json::Value::array();
  auto r = driver.command("POST", "/execute/sync", body);
  return r.ok() && r.value().is_string() ? r.value().get<std::string>() : "<" + (r.ok() ? std::string() : r.error()) + ">";
}

tf::json::Value page_call(WebDriver& driver, const std::string& command) {
  auto r = driver.execute_async("const done = arguments[arguments.length - 1];"
                                "window.tfShell.core.invoke('" + command + "').then(v => done({ok: v}), e => done({err: String(e)}));");
  return r.ok() ? r.value() : tf::json::Value();
}

TEST_F(OnboardingE2E, SignInModelsDownloadAndHandOffToALateCockpit) {
  WebDriver driver(4444, env());
  ASSERT_TRUE(driver.ready());
  auto session = driver.new_session(write_launcher().string());
  ASSERT_TRUE(session.ok()) << session.error() << "\n" << slurp(log_file);

  // First launch: no session, the sign-in screen.
  ASSERT_TRUE(page_until(driver, "document.getElementById('b-google')")) << slurp(log_file);
  screenshot(driver, "01-sign-in");

  // Sign in; the stand-in browser follows the provider's redirect to the app's loopback callback.
  page_text(driver, "document.getElementById('b-google').click()");
  ASSERT_TRUE(page_until(driver, "document.getElementById('b-dl') || document.querySelector('#screen > .msg.err')", 90s))
      << page_text(driver, "document.getElementById('screen').textContent") << "\n" << slurp(log_file);
  ASSERT_EQ(page_text(driver, "document.getElementById('b-dl') ? 'card' : 'error'"), "card")
      << page_text(driver, "document.getElementById('screen').textContent") << "\n" << slurp(log_file);
  EXPECT_EQ(provider.tokens_issued(), 1);
  EXPECT_EQ(page_text(driver, "document.querySelector('#screen .card-title').textContent"), "Add local AI models");
  EXPECT_FALSE(page_text(driver, "document.getElementById('b-dl').disabled") == "true");
  screenshot(driver, "02-models");

  // The launch-time convergence ran (and failed) right at start-up, long before this card; from now
  // on pulls succeed.
  std::ofstream(pulls_allowed) << "go\n";
  ASSERT_TRUE(eventually([&] { return slurp(fs::path(pulls_allowed.string() + ".out")).find("listening") != std::string::npos; }));

  // Download the recommended models from the stand-in runtime, then wait for the cockpit.
  page_text(driver, "document.getElementById('b-dl').click()");
  ASSERT_TRUE(page_until(driver, "document.getElementById('m').textContent === 'Starting tallowFinch…'", 120s))
      << page_text(driver, "document.getElementById('screen').textContent") << "\n" << slurp(log_file);
  screenshot(driver, "03-starting");

  // The settings file now holds the downloaded models.
  const fs::path store =
      fs::path(std::getenv("XDG_DATA_HOME")) / "com.olvendra.tallowfinch.cockpit/tallowfinch.settings.json";
  auto saved = tf::json::parse(slurp(store));
  ASSERT_TRUE(saved.ok()) << slurp(store);
  EXPECT_EQ((*saved)["settings"]["models_ready"], true);
  EXPECT_FALSE((*saved)["settings"]["warm_models"].empty());

  // The cockpit comes up late; the page replaces itself with it.
  tf::test::LoopbackServer cockpit(8901, {}, "<!doctype html><html><body><h1 id=c>cockpit</h1></body></html>");
  ASSERT_TRUE(page_until(driver, "location.href === 'http://127.0.0.1:8901/' && document.getElementById('c')", 30s));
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
