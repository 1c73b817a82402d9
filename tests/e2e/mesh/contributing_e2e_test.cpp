// Contributing switched on, end to end: the switched-on application driven through WebKitWebDriver
// against the identity, control-plane and scheduler stand-ins. Sign-in, consent on the notice, the
// join (registration and enrollment seen by the stand-ins), the agent on port 9100, the status and
// the mesh view, a job sealed to the node's enrolled key answered with a receipt that verifies
// against its signing key, a revocation while a job runs (the job answers cleanly, and the agent's
// answers turn to 503), a new join after a
// fresh consent, leaving, and the exit leaving nothing on 9100. With every blocking thread held in
// a slow node list, a user's stops (revoke, pause, instant-off, cancel download, decline, sign-out)
// still answer, and a leave begins at once; a quit (SIGTERM, the window's close) or a kill (SIGKILL)
// while that leave waits for its "draining" heartbeat: the next launch is not joined and serves
// nothing. Runs in its own network namespace, D-Bus session (with a Secret Service) and X display.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <sstream>
#include <string>
#include <thread>

#include "bundle_fixture.hpp"
#include "identity_fakes.hpp"
#include "mesh_fakes.hpp"
#include "tf/encoding.hpp"
#include "tf/http.hpp"
#include "tf/json.hpp"
#include "tf/testing/case_name.hpp"
#include "tf/testing/files.hpp"
#include "tf/testing/loopback.hpp"
#include "tf/testing/wait.hpp"
#include "tf/testing/webdriver.hpp"
#include "tf_fakes/fake_browser.hpp"
#include "tf_fakes/job_client.hpp"
#include "tf_fakes/scheduler.hpp"
#include "tf_fakes/test_ca.hpp"

namespace tallowfinch::testing {
namespace {

namespace fs = std::filesystem;
namespace jobs = tf_fakes::job_client;
using namespace std::chrono_literals;

constexpr const char* kClientId = "Kq7TmW2xLp4NvB8zRc3JhF6dYs1GaE5u";
constexpr const char* kModel = "llama3.2:latest";

using tf::testing::eventually;
using tf::testing::page_until;
using tf::testing::read_file;
using tf::testing::WebDriver;

bool listening_on_9100() { return tf::testing::listening(9100); }

// Runs a script in the page without waiting for what it starts.
void run_script(WebDriver& driver, const std::string& script) {
  tf::json::Value body = tf::json::Value::object();
  body["script"] = script + " return true;";
  body["args"] = tf::json::Value::array();
  (void)driver.command("POST", "/execute/sync", body);
}

void click(WebDriver& driver, const std::string& id) {
  run_script(driver, "document.getElementById('" + id + "').click();");
}

// Invokes a command from the page, with its arguments as a JSON object's text: {"ok": reply} or
// {"err": text}.
tf::json::Value page_call(WebDriver& driver, const std::string& command, const std::string& args = "{}") {
  auto r = driver.execute_async(
      "const done = arguments[arguments.length - 1];"
      "window.tfShell.core.invoke('" +
      command + "', " + args + ").then(v => done({ok: v === undefined ? null : v}), e => done({err: String(e)}));");
  return r.ok() ? r.value() : tf::json::Value{{"err", r.error()}};
}

// Fills the blocking pool: eight mesh views asked from the page, each held at the stand-in
// scheduler's node list (the gate, closed here, stays closed until the test opens it). True once
// all eight wait there. The page counts their answers in window.tfViewsAnswered.
bool hold_eight_mesh_views(WebDriver& driver, tf_fakes::FakeScheduler& scheduler) {
  scheduler.directory().list_gate().close();
  run_script(driver,
             "window.tfViewsAnswered = 0;"
             "for (let i = 0; i < 8; i++) window.tfShell.core.invoke('get_mesh_view')"
             ".catch(() => {}).finally(() => { window.tfViewsAnswered++; });");
  return scheduler.directory().list_gate().wait_for_arrivals(8, 60s);
}

// How many of those views the page has had answered (-1 when the page does not tell).
int views_answered(WebDriver& driver) {
  tf::json::Value body = tf::json::Value::object();
  body["script"] = "return window.tfViewsAnswered;";
  body["args"] = tf::json::Value::array();
  auto r = driver.command("POST", "/execute/sync", body);
  if (!r.ok() || !r.value().is_number_integer()) return -1;
  return r.value().get<int>();
}

std::optional<tf::http::Response> agent(const std::string& method, const std::string& path, std::string body = {}) {
  tf::http::Request r;
  r.method = method;
  r.url = "http://127.0.0.1:9100" + path;
  r.body = std::move(body);
  r.timeout = 10s;
  if (method == "POST") r.headers.push_back({"Content-Type", "application/json"});
  auto got = tf::http::send(r);
  if (!got) return std::nullopt;
  return std::move(got).value();
}

class ContributingE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(home);
    plane.set_scheduler_url(scheduler.base_url());
    write_runtime();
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
            {"TF_VANE_URL", plane.base_url()},
            {"TF_SKIP_INSTALL_CHECKS", "1"},
            // The stack's own node member and engine answer its readiness check and then stop
            // listening: the agent takes 9100, and the page is not handed over to a cockpit.
            {"FAKE_MEMBER_LISTEN_ONCE", "engine,node"}};
  }

  fs::path write_launcher() const {
    fs::path launcher = fx.root() / "launch.sh";
    std::ofstream(launcher) << "#!/bin/sh\nexec '" << fx.main_binary().string() << "' \"$@\" 2>>'" << log_file.string()
                            << "'\n";
    fs::permissions(launcher, fs::perms::owner_all);
    return launcher;
  }

  // The stack starts the bundle's model runtime on the port it chose (OLLAMA_HOST=127.0.0.1:PORT):
  // here the stand-in runtime, which lists one model, refuses pulls and answers generate with the
  // prompt.
  void write_runtime() const {
    fs::remove(fx.ollama());
    std::ofstream(fx.ollama()) << "#!/bin/sh\nexec '" << TF_FAKE_MODEL_RUNTIME << "' --port \"${OLLAMA_HOST##*:}\""
                               << " --tags " << kModel << " --static-tags --pull 404 --generate echo"
                               << " --generate-hold-file '" << hold_generate.string() << "' 2>>'"
                               << (fx.root() / "runtime.log").string() << "'\n";
    fs::permissions(fx.ollama(), fs::perms::owner_all);
  }

  // A launcher that keeps the application's pid and, once it has ended, its exit status (a
  // signal's as 128 + its number), writing its standard error to `log`.
  fs::path write_kept_launcher(const fs::path& log) const {
    fs::path launcher = fx.root() / "launch-kept.sh";
    fs::remove(pid_file);
    fs::remove(status_file);
    std::ofstream(launcher) << "#!/bin/sh\n"
                            << "'" << fx.main_binary().string() << "' \"$@\" 2>>'" << log.string() << "' &\n"
                            << "echo $! > '" << pid_file.string() << "'\n"
                            << "wait $!\n"
                            << "status=$?\n"
                            << "echo $status > '" << status_file.string() << "'\n"
                            << "exit $status\n";
    fs::permissions(launcher, fs::perms::owner_all);
    return launcher;
  }
  std::optional<int> kept_status() const {
    const std::string text = read_file(status_file);
    if (text.empty()) return std::nullopt;
    return std::stoi(text);
  }

  // Signs in through the page and gives consent; the page joins. The node id the scheduler gave,
  // once the status shows the node enrolled with its agent on 9100 (empty when it did not join).
  std::string sign_in_and_join(WebDriver& driver) {
    if (!page_until(driver, "document.getElementById('b-google')")) return {};
    click(driver, "b-google");
    if (!page_until(driver, "document.getElementById('b-keep')", 90s)) return {};
    click(driver, "b-keep");
    if (!eventually([&] { return scheduler.enrollment().enrollments().size() == 1; }, 120s)) return {};
    const bool serving = eventually(
        [&] {
          auto status = page_call(driver, "get_status");
          return status.contains("ok") && status["ok"]["enrolled"] == true && status["ok"]["agent_port"] == 9100;
        },
        60s);
    return serving ? scheduler.enrollment().enrollments()[0].node_id : std::string();
  }

  fs::path settings_file() const {
    return xdg_folder("XDG_DATA_HOME", ".local/share") / "com.olvendra.tallowfinch.cockpit/tallowfinch.settings.json";
  }
  fs::path autostart_entry() const {
    return xdg_folder("XDG_CONFIG_HOME", ".config") / "autostart/tallowFinch.desktop";
  }
  // The record in the settings file; null when it does not read.
  tf::json::Value stored_settings() const {
    auto stored = tf::json::parse(read_file(settings_file()));
    if (!stored || !stored->is_object() || !stored->contains("settings")) return {};
    return (*stored)["settings"];
  }

  std::string log() const { return read_file(log_file); }

  // A folder of the application's, as it finds it: the variable the test's session sets, else
  // under its home.
  fs::path xdg_folder(const char* variable, const char* under_home) const {
    const char* set = std::getenv(variable);
    return set && *set ? fs::path(set) : home / under_home;
  }

  tf::testing::BundleFixture fx{tf::testing::BundleOptions{.main_binary = TF_CONTRIBUTING_APP_PATH}};
  fs::path home = fx.root() / "home";
  fs::path log_file = fx.root() / "app.log";
  // While this file exists the stand-in runtime keeps generate requests waiting: a job stays running.
  fs::path hold_generate = fx.root() / "hold-generate";
  fs::path pid_file = fx.root() / "app.pid";
  fs::path status_file = fx.root() / "app.status";
  tf_fakes::TestCa ca = tf_fakes::make_test_ca();
  tf_fakes::FakeIdentityProvider provider{ca.server_files(), kClientId};
  tf_fakes::FakeIdentityService service{"id-token-of-the-user"};
  tf_fakes::FakeScheduler scheduler;
  tf_fakes::FakeControlPlane plane;
  tf_fakes::FakeBrowserHome browser_home =
      tf_fakes::install_fake_browser({TF_FAKE_BROWSER, (fx.root() / "browser.log").string()});
};

TEST_F(ContributingE2E, ConsentJoinServeRevokeRejoinLeaveAndExit) {
  ASSERT_FALSE(listening_on_9100());
  WebDriver driver(4444, env());
  ASSERT_TRUE(driver.ready());
  auto session = driver.new_session(write_launcher().string());
  ASSERT_TRUE(session.ok()) << session.error() << "\n" << log();

  // Sign in; a signed-in user who has not decided sees the contribution notice. Consent: the page
  // grants it and joins in the background; the status shows the node enrolled with its agent on
  // 9100, which answers under the node id.
  ASSERT_TRUE(page_until(driver, "document.getElementById('b-google')")) << log();
  EXPECT_EQ(page_call(driver, "contribute_feature_enabled")["ok"], true);
  const std::string node_id = sign_in_and_join(driver);
  ASSERT_FALSE(node_id.empty()) << plane.last_refusal() << " / " << scheduler.enrollment().last_refusal() << "\n"
                                << log();
  ASSERT_EQ(plane.registrations().size(), 1u);
  EXPECT_EQ(plane.registrations()[0].product, "tallowfinch");
  EXPECT_EQ(scheduler.enrollment().enrollments()[0].body["agent_port"], 9100);
  auto health = agent("GET", "/health");
  ASSERT_TRUE(health) << log();
  EXPECT_EQ(tf::json::parse(health->body).value()["node_id"], node_id);

  // The mesh view finds the node in the scheduler's list.
  auto view = page_call(driver, "get_mesh_view");
  ASSERT_TRUE(view.contains("ok")) << tf::json::to_text(view);
  EXPECT_EQ(view["ok"]["node_id"], node_id);
  EXPECT_EQ(view["ok"]["healthy"], true);

  // A job sealed to the box key the node enrolled with: the receipt verifies against the signing
  // key it enrolled (and registered) with, names the job, the node and the model the runtime
  // lists, hashes what the node opened and what it answered, and the output opens for the caller.
  const tf::json::Value enrolled = scheduler.enrollment().enrollments()[0].body;
  const auto box_public = tf::base64_decode(enrolled["box_pub"].get<std::string>());
  const auto sign_public = tf::base64_decode(enrolled["sign_pub"].get<std::string>());
  ASSERT_TRUE(box_public && sign_public);
  EXPECT_EQ(plane.registrations()[0].ed25519_public_key, enrolled["sign_pub"]);
  jobs::Caller caller;
  const std::string prompt = "how many finches sit on the fence";
  const tf::json::Value payload = {{"model", kModel}, {"prompt", prompt}, {"system", "answer in one line"}};
  auto answered =
      jobs::post_run("http://127.0.0.1:9100/v1/run", jobs::run_request_body("job-e2e-1", payload, *box_public, caller));
  ASSERT_TRUE(answered.ok()) << answered.error().message;
  ASSERT_EQ(answered->status, 200) << answered->body << "\n" << log();
  const auto checked = jobs::check_receipt(answered->body, *sign_public, caller);
  EXPECT_TRUE(checked.signature_valid) << answered->body;
  EXPECT_EQ(checked.receipt["content_hash"], checked.recomputed_hash);
  EXPECT_EQ(checked.receipt["signer_pub"], tf::base64url_encode(*sign_public));
  EXPECT_EQ(checked.output, prompt);
  EXPECT_EQ(checked.receipt["job_id"], "job-e2e-1");
  EXPECT_EQ(checked.receipt["node_id"], node_id);
  EXPECT_EQ(checked.receipt["model_id"], kModel);
  EXPECT_EQ(checked.receipt["input_hash"], jobs::sha256_hex(jobs::payload_text(payload)));
  EXPECT_EQ(checked.receipt["output_hash"], jobs::sha256_hex(prompt));
  const tf::json::Value identity = checked.receipt["model_identity"];
  EXPECT_EQ(identity["family"], "llama3.2");
  EXPECT_EQ(identity["version"], "latest");
  EXPECT_EQ(identity["runtime_version"], "0.0.0-standin");
  EXPECT_EQ(identity["system_prompt_hash"], jobs::sha256_hex("answer in one line"));
  EXPECT_EQ(identity["identity_assurance"], "claimed_only");
  auto counted = agent("GET", "/v1/health");
  ASSERT_TRUE(counted);
  EXPECT_EQ(tf::json::parse(counted->body).value()["receipts_written"], 1);

  // Revoking consent while a job runs: the job answers or is refused cleanly (an HTTP answer, not a
  // dropped connection), and from the revoke on the agent answers jobs with 503.
  std::ofstream(hold_generate) << "held\n";
  auto running = std::async(std::launch::async, [&] {
    return jobs::post_run("http://127.0.0.1:9100/v1/run",
                          jobs::run_request_body("job-e2e-2", payload, *box_public, caller));
  });
  ASSERT_TRUE(eventually(
      [&] {
        auto h = agent("GET", "/v1/health");
        return h && tf::json::parse(h->body).value()["inflight_count"] == 1;
      },
      30s))
      << log();
  auto revoked = page_call(driver, "revoke_consent");
  ASSERT_TRUE(revoked.contains("ok")) << tf::json::to_text(revoked);
  auto refused = agent("POST", "/v1/run",
                       R"({"job_id":"j-1","ciphertext_b64":"","recipient_pub_b64":"","caller_box_pub_b64":"",)"
                       R"("caller_id":"c-1"})");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 503);
  EXPECT_EQ(refused->body, R"({"detail":"node unhealthy"})");
  fs::remove(hold_generate);
  auto during = running.get();
  ASSERT_TRUE(during.ok()) << during.error().message << "\n" << log();
  if (during->status == 200) {
    EXPECT_TRUE(jobs::check_receipt(during->body, *sign_public, caller).signature_valid) << during->body;
  } else {
    auto detail = tf::json::parse(during->body);
    ASSERT_TRUE(detail && detail->is_object() && detail->contains("detail")) << during->status << " " << during->body;
  }
  auto after = agent("POST", "/v1/run", jobs::run_request_body("job-e2e-3", payload, *box_public, caller));
  ASSERT_TRUE(after);
  EXPECT_EQ(after->status, 503);
  auto degraded = agent("GET", "/v1/health");
  ASSERT_TRUE(degraded);
  EXPECT_EQ(tf::json::parse(degraded->body).value()["backend_ok"], false);
  EXPECT_EQ(page_call(driver, "auto_join_mesh")["err"], "donor consent required before joining mesh");

  // A fresh consent and a new join: the same node serves again, without a second registration.
  ASSERT_TRUE(page_call(driver, "grant_consent").contains("ok"));
  auto rejoined = page_call(driver, "auto_join_mesh");
  ASSERT_EQ(rejoined["ok"], node_id) << tf::json::to_text(rejoined) << "\n" << log();
  auto healthy = agent("GET", "/v1/health");
  ASSERT_TRUE(healthy);
  EXPECT_EQ(tf::json::parse(healthy->body).value()["backend_ok"], true);
  EXPECT_EQ(plane.registrations().size(), 1u);

  // Leaving: the signed draining heartbeat reaches the scheduler and the membership is gone.
  auto left = page_call(driver, "leave_mesh_cmd");
  ASSERT_TRUE(left.contains("ok")) << tf::json::to_text(left);
  auto beats = scheduler.directory().heartbeats();
  ASSERT_EQ(beats.size(), 1u);
  EXPECT_EQ(beats[0].node_id, node_id);
  EXPECT_EQ(beats[0].state, "draining");
  auto status = page_call(driver, "get_status");
  EXPECT_EQ(status["ok"]["enrolled"], false);
  EXPECT_TRUE(status["ok"]["agent_port"].is_null());
  EXPECT_FALSE(listening_on_9100());

  // Join again, then quit: the exit leaves no listener on 9100.
  ASSERT_EQ(page_call(driver, "auto_join_mesh").contains("ok"), true) << log();
  EXPECT_TRUE(listening_on_9100());
  (void)driver.command("DELETE", "/window");
  driver.forget_session();
  EXPECT_TRUE(eventually([] { return !listening_on_9100(); }, 30s)) << log();
}

// "Turn it on", the registration held until the models screen is up, then "Not now" while the join
// goes on: the page's save neither undoes the membership nor the join's models and name. The file
// says joined, the agent serves, and the start-at-login entry stays.
TEST_F(ContributingE2E, NotNowWhileTheJoinRunsKeepsTheJoin) {
  plane.registration_gate().close();
  WebDriver driver(4444, env());
  ASSERT_TRUE(driver.ready());
  auto session = driver.new_session(write_launcher().string());
  ASSERT_TRUE(session.ok()) << session.error() << "\n" << log();
  ASSERT_TRUE(page_until(driver, "document.getElementById('b-google')")) << log();
  click(driver, "b-google");
  ASSERT_TRUE(page_until(driver, "document.getElementById('b-keep')", 90s)) << log();

  click(driver, "b-keep");
  ASSERT_TRUE(plane.registration_gate().wait_for_arrivals(1, 60s)) << log();
  // The models screen, from the record read while the join was held.
  ASSERT_TRUE(page_until(driver, "document.getElementById('b-later')", 90s)) << log();
  plane.registration_gate().open();
  click(driver, "b-later");
  ASSERT_TRUE(page_until(driver, "document.getElementById('m')?.textContent === 'Starting tallowFinch…'", 120s))
      << log();
  ASSERT_EQ(scheduler.enrollment().enrollments().size(), 1u) << log();
  const tf::json::Value enrolled = scheduler.enrollment().enrollments()[0].body;
  const std::string node_id = scheduler.enrollment().enrollments()[0].node_id;

  // The file: joined under the enrolled id, with the models and the name it enrolled with, the
  // page's "not ready" beside them.
  const fs::path file =
      xdg_folder("XDG_DATA_HOME", ".local/share") / "com.olvendra.tallowfinch.cockpit/tallowfinch.settings.json";
  auto stored = tf::json::parse(read_file(file));
  ASSERT_TRUE(stored.ok()) << read_file(file);
  const tf::json::Value settings = (*stored)["settings"];
  EXPECT_EQ(settings["joined"], true) << tf::json::to_text(settings);
  EXPECT_EQ(settings["node_id"], node_id);
  EXPECT_EQ(settings["autostart"], true);
  EXPECT_EQ(settings["models_ready"], false);
  EXPECT_EQ(settings["warm_models"], enrolled["capabilities"]["models"]) << tf::json::to_text(enrolled);
  EXPECT_EQ(settings["node_name"], enrolled["node_name"]);
  EXPECT_TRUE(fs::exists(xdg_folder("XDG_CONFIG_HOME", ".config") / "autostart/tallowFinch.desktop"));
  // The agent serves under the node id.
  auto health = agent("GET", "/health");
  ASSERT_TRUE(health) << log();
  EXPECT_EQ(tf::json::parse(health->body).value()["node_id"], node_id);
  auto healthy = agent("GET", "/v1/health");
  ASSERT_TRUE(healthy);
  EXPECT_EQ(tf::json::parse(healthy->body).value()["backend_ok"], true);
  auto status = page_call(driver, "get_status");
  EXPECT_EQ(status["ok"]["enrolled"], true) << tf::json::to_text(status);

  (void)driver.command("DELETE", "/window");
  driver.forget_session();
  EXPECT_TRUE(eventually([] { return !listening_on_9100(); }, 30s)) << log();
}

// With every thread of the blocking pool held in a slow node list, each command a user stops
// something with answers, and they all do before any of the held views has: none of them waits
// behind the pool. Released, the views answer too.
TEST_F(ContributingE2E, UserStopsAnswerWhileEveryBlockingThreadWaits) {
  WebDriver driver(4444, env());
  ASSERT_TRUE(driver.ready());
  auto session = driver.new_session(write_launcher().string());
  ASSERT_TRUE(session.ok()) << session.error() << "\n" << log();
  ASSERT_FALSE(sign_in_and_join(driver).empty()) << log();
  ASSERT_TRUE(hold_eight_mesh_views(driver, scheduler)) << log();

  struct Stop {
    const char* command;
    const char* args;
  };
  const Stop stops[] = {
      {"set_paused", "{paused: true}"}, {"set_instant_off", "{off: true}"}, {"revoke_consent", "{}"},
      {"decline_mesh", "{}"},           {"cancel_model_download", "{}"},    {"logout", "{}"},
  };
  for (const auto& stop : stops) {
    SCOPED_TRACE(stop.command);
    auto answered = page_call(driver, stop.command, stop.args);
    EXPECT_TRUE(answered.contains("ok")) << tf::json::to_text(answered);
  }
  EXPECT_EQ(views_answered(driver), 0) << log();
  scheduler.directory().list_gate().open();
  EXPECT_TRUE(eventually([&] { return views_answered(driver) == 8; }, 60s)) << log();

  // What the stops did: the consent revoked, and no session stored.
  auto status = page_call(driver, "get_status");
  EXPECT_EQ(status["ok"]["consent_active"], false) << tf::json::to_text(status);
  EXPECT_TRUE(page_call(driver, "get_login_state")["ok"].is_null());

  (void)driver.command("DELETE", "/window");
  driver.forget_session();
  EXPECT_TRUE(eventually([] { return !listening_on_9100(); }, 30s)) << log();
}

// How long the test waits for the process to end after the quit: past the stop's bound (20 s),
// after which the stop's watchdog ends the process. An end with status 0 is the orderly stop's, so
// it came within the bound, however loaded the machine is.
constexpr auto kStopWait = 30s;

// How a quit comes: a signal to the process, or the window's close.
struct QuitCase {
  const char* name;
  int signal;  // 0: the window's close
  int status;  // the status the process ends with
};

class QuitDuringALeave : public ContributingE2E, public ::testing::WithParamInterface<QuitCase> {};

// Joined and serving, every thread of the blocking pool held in a slow node list; the user leaves
// while the scheduler holds the "draining" heartbeat. The leave begins at once, before any held
// view has answered: the file says not joined with start at login off, and its heartbeat is out.
// Then the quit: SIGTERM or the window's close end the process within the stop's bound with status
// 0, SIGKILL at once. Either way the file says not joined, start at login stays off, the next
// launch is not joined, and no agent listens on 9100.
TEST_P(QuitDuringALeave, TheNextLaunchIsNotJoined) {
  const QuitCase& c = GetParam();
  ASSERT_FALSE(listening_on_9100());
  WebDriver driver(4444, env());
  ASSERT_TRUE(driver.ready());
  const fs::path first_log = fx.root() / "first.log";
  auto session = driver.new_session(write_kept_launcher(first_log).string());
  ASSERT_TRUE(session.ok()) << session.error() << "\n" << read_file(first_log);
  const std::string node_id = sign_in_and_join(driver);
  ASSERT_FALSE(node_id.empty()) << read_file(first_log);
  ASSERT_EQ(stored_settings()["joined"], true);
  ASSERT_TRUE(fs::exists(autostart_entry()));
  const int pid = std::stoi(read_file(pid_file));

  ASSERT_TRUE(hold_eight_mesh_views(driver, scheduler)) << read_file(first_log);
  scheduler.directory().heartbeat_gate().close();
  run_script(driver, "window.tfShell.core.invoke('leave_mesh_cmd').catch(() => {});");
  ASSERT_TRUE(scheduler.directory().heartbeat_gate().wait_for_arrivals(1, 30s)) << read_file(first_log);
  const tf::json::Value marked = stored_settings();
  EXPECT_EQ(marked["joined"], false) << tf::json::to_text(marked);
  EXPECT_EQ(marked["autostart"], false);
  EXPECT_FALSE(fs::exists(autostart_entry()));
  EXPECT_EQ(views_answered(driver), 0) << read_file(first_log);

  if (c.signal != 0) {
    ASSERT_EQ(::kill(pid, c.signal), 0);
  } else {
    (void)driver.command("DELETE", "/window");
  }
  ASSERT_TRUE(eventually([&] { return kept_status().has_value(); }, kStopWait)) << read_file(first_log);
  driver.forget_session();
  scheduler.directory().heartbeat_gate().open();
  scheduler.directory().list_gate().open();
  EXPECT_EQ(kept_status(), c.status) << read_file(first_log);
  const tf::json::Value left = stored_settings();
  EXPECT_EQ(left["joined"], false) << tf::json::to_text(left);
  EXPECT_TRUE(left["node_id"].is_null());
  EXPECT_EQ(left["autostart"], false);
  EXPECT_FALSE(fs::exists(autostart_entry()));
  EXPECT_TRUE(eventually([] { return !listening_on_9100(); }, 30s));

  // The next launch, through a driver of its own (the first one keeps the ended session): its
  // node-worker start finds no membership to serve under. The page, signed in with consent given,
  // joins afresh at each launch; that join is held at the registration (before any agent starts),
  // so what is seen here is what the launch itself made of the file.
  plane.registration_gate().close();
  WebDriver next_driver(4445, env());
  ASSERT_TRUE(next_driver.ready());
  const fs::path next_log = fx.root() / "next.log";
  auto next = next_driver.new_session(write_kept_launcher(next_log).string());
  ASSERT_TRUE(next.ok()) << next.error() << "\n" << read_file(next_log);
  ASSERT_TRUE(
      eventually([&] { return read_file(next_log).find("mesh worker start skipped:") != std::string::npos; }, 60s))
      << read_file(next_log);
  EXPECT_NE(read_file(next_log).find("mesh worker start skipped: missing node_id"), std::string::npos)
      << read_file(next_log);
  ASSERT_TRUE(plane.registration_gate().wait_for_arrivals(2, 60s)) << read_file(next_log);
  auto status = page_call(next_driver, "get_status");
  ASSERT_TRUE(status.contains("ok")) << tf::json::to_text(status);
  EXPECT_EQ(status["ok"]["enrolled"], false);
  EXPECT_TRUE(status["ok"]["agent_port"].is_null());
  EXPECT_FALSE(listening_on_9100());
  EXPECT_EQ(stored_settings()["joined"], false);
  EXPECT_EQ(stored_settings()["autostart"], false);
  EXPECT_FALSE(fs::exists(autostart_entry()));
  EXPECT_EQ(scheduler.enrollment().enrollments().size(), 1u);

  (void)next_driver.command("DELETE", "/window");
  next_driver.forget_session();
  EXPECT_TRUE(eventually([&] { return kept_status().has_value(); }, 30s)) << read_file(next_log);
  plane.registration_gate().open();
}

INSTANTIATE_TEST_SUITE_P(Quits, QuitDuringALeave,
                         ::testing::Values(QuitCase{"SIGTERM", SIGTERM, 0}, QuitCase{"WindowClose", 0, 0},
                                           QuitCase{"SIGKILL", SIGKILL, 128 + SIGKILL}),
                         tf::testing::NameBy<&QuitCase::name>{});

}  // namespace
}  // namespace tallowfinch::testing
