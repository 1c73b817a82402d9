// The whole application from a fixture bundle with the stand-in members, in its own network
// namespace, session bus and X display, driven through WebKitWebDriver: the window and its page,
// a command answered from inside the page, a second launch, closing the window, and the exit
// statuses.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bundle_fixture.hpp"
#include "state/app_settings.hpp"
#include "tf/json.hpp"
#include "tf/testing/case_name.hpp"
#include "tf/testing/child.hpp"
#include "tf/testing/files.hpp"
#include "tf/testing/wait.hpp"
#include "tf/testing/webdriver.hpp"
#include "tf/testing/x11_windows.hpp"

namespace tallowfinch::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using tf::testing::eventually;
using tf::testing::page_until;
using tf::testing::process_ended;
using tf::testing::read_file;
using tf::testing::WebDriver;

class AppE2E : public ::testing::Test {
 protected:
  tf::testing::BundleFixture fx{tf::testing::BundleOptions{.main_binary = TF_APP_PATH}};
  fs::path home = fx.root() / "home";
  fs::path support = home / "Library/Application Support/tallowFinch";
  fs::path log_file = fx.root() / "app.log";
  fs::path report = fx.root() / "report.jsonl";

  void SetUp() override { fs::create_directories(home); }

  void TearDown() override {
    // Whatever a failed test left running: every member recorded in the report.
    for (const auto& start : member_starts()) {
      if (start.contains("pgid")) ::kill(-start["pgid"].get<int>(), SIGKILL);
    }
  }

  // A host tool of this name in a tool folder of the test's own that notes its pid in `started`,
  // runs `prelude` (shell) and then never ends. Returns the PATH that finds it first.
  std::string path_with_hanging_tool(const std::string& name, const fs::path& started,
                                     const std::string& prelude = "") const {
    const fs::path tools = fx.root() / "tools";
    fs::create_directories(tools);
    tf::testing::write_file(tools / name,
                            "#!/bin/sh\n" + prelude + "echo $$ >> '" + started.string() + "'\nexec /bin/sleep 600\n");
    fs::permissions(tools / name, fs::perms::owner_all);
    const char* path = std::getenv("PATH");
    return tools.string() + ":" + (path != nullptr ? path : "/usr/bin:/bin");
  }

  std::map<std::string, std::string> env() const {
    return {{"HOME", home.string()},
            {"XDG_DATA_HOME", (home / ".local/share").string()},
            {"XDG_CONFIG_HOME", (home / ".config").string()},
            {"FAKE_MEMBER_REPORT", report.string()},
            // The fixture bundle lives in a temporary folder, where the install guard would stop
            // the launch with its modal offer to move into Applications.
            {"TF_SKIP_INSTALL_CHECKS", "1"}};
  }

  std::vector<tf::json::Value> member_starts() const {
    std::vector<tf::json::Value> out;
    std::istringstream in(read_file(report));
    for (std::string line; std::getline(in, line);) {
      if (auto v = tf::json::parse(line); v && v->contains("role")) out.push_back(*v);
    }
    return out;
  }

  // What the orderly exit leaves behind: the single-instance lock released, no member's
  // "runtime.lock" left (the watchdog's forced stop leaves them), and every member started from the
  // `first` on ended.
  void expect_orderly_exit(std::size_t first = 0) const {
    EXPECT_FALSE(fs::exists(support / "instance.lock"));
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(support / "run", ec); it != fs::recursive_directory_iterator();
         ++it) {
      EXPECT_NE(it->path().filename(), "runtime.lock") << it->path();
    }
    const auto starts = member_starts();
    for (std::size_t i = first; i < starts.size(); ++i) {
      const int member = starts[i]["pid"].get<int>();
      EXPECT_TRUE(eventually([&] { return process_ended(member); }, 10s)) << starts[i]["role"] << " " << member;
    }
  }

  // Runs the bundle's application directly and returns its exit status.
  int run_direct(std::map<std::string, std::string> extra, const fs::path& log) const {
    return wait_direct(start_direct(std::move(extra), log));
  }

  // Starts the bundle's application directly, its standard error appended to `log`.
  pid_t start_direct(std::map<std::string, std::string> extra, const fs::path& log) const {
    std::map<std::string, std::optional<std::string>> vars;
    for (const auto& [k, v] : env()) vars[k] = v;
    for (const auto& [k, v] : extra) vars[k] = v == "<unset>" ? std::nullopt : std::optional<std::string>(v);
    tf::platform::SpawnOptions options;
    options.program = fx.main_binary();
    options.env = tf::testing::child_environment(vars, {"TF_"});
    options.clear_env = true;
    options.stderr_append = log;
    auto started = tf::testing::start_child(std::move(options));
    EXPECT_TRUE(started.ok()) << started.error().display();
    return started ? started->pid : -1;
  }

  // At most a minute: a copy that keeps running is a failure (-1) and is killed.
  static int wait_direct(pid_t pid) {
    if (pid <= 0) return -1;
    int status = 0;
    if (eventually([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, 60s)) {
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    return -1;
  }

  // A launcher for the driver: runs the application, keeps its pid, its log and its exit status.
  fs::path write_launcher() const {
    fs::path launcher = fx.root() / "launch.sh";
    std::ofstream(launcher) << "#!/bin/sh\n"
                            << "'" << fx.main_binary().string() << "' \"$@\" 2>>'" << log_file.string() << "' &\n"
                            << "echo $! > '" << (fx.root() / "app.pid").string() << "'\n"
                            << "wait $!\n"
                            << "status=$?\n"
                            << "echo $status > '" << (fx.root() / "app.status").string() << "'\n"
                            << "exit $status\n";
    fs::permissions(launcher, fs::perms::owner_all);
    return launcher;
  }

  // A launch through the driver, the last launch's status and log gone first: the application's
  // pid, or 0 (with the failure recorded) when no session could be made.
  pid_t launch_afresh(WebDriver& driver) const {
    fs::remove(fx.root() / "app.status");
    fs::remove(log_file);
    if (!driver.ready()) {
      ADD_FAILURE() << "the WebDriver did not start";
      return 0;
    }
    auto session = driver.new_session(write_launcher().string());
    if (!session.ok()) {
      ADD_FAILURE() << session.error() << "\n" << read_file(log_file);
      return 0;
    }
    return std::stoi(read_file(fx.root() / "app.pid"));
  }

  std::optional<int> first_copy_status() const {
    std::string text = read_file(fx.root() / "app.status");
    if (text.empty()) return std::nullopt;
    return std::stoi(text);
  }
};

tf::json::Value page_call(WebDriver& driver, const std::string& command, const std::string& args_json = "{}") {
  auto r = driver.execute_async(
      "const done = arguments[arguments.length - 1];"
      "window.tfShell.core.invoke('" +
      command + "', " + args_json + ").then(v => done({ok: v}), e => done({err: String(e)}));");
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error());
  return r.ok() ? r.value() : tf::json::Value();
}

TEST_F(AppE2E, WindowCommandsSecondLaunchAndClose) {
  WebDriver driver(4444, env());
  ASSERT_TRUE(driver.ready());
  auto session = driver.new_session(write_launcher().string());
  ASSERT_TRUE(session.ok()) << session.error() << "\n" << read_file(log_file);

  // The window shows the app's own page.
  auto url = driver.command("GET", "/url");
  ASSERT_TRUE(url.ok()) << url.error();
  EXPECT_EQ(url.value(), "tfapp://localhost/index.html");

  // A command answered from inside the page: the fresh record, without keys.
  auto settings = page_call(driver, "get_settings");
  ASSERT_TRUE(settings.contains("ok")) << tf::json::to_text(settings);
  EXPECT_EQ(settings["ok"],
            *tf::json::parse(tallowfinch::state::write_app_settings_json(tallowfinch::state::fresh_app_settings())));
  EXPECT_FALSE(settings["ok"].contains("keys"));

  // An argument error comes back as the plain text.
  auto bad = page_call(driver, "set_autostart");
  EXPECT_EQ(bad["err"],
            "invalid args `enabled` for command `set_autostart`: command set_autostart missing required key enabled");

  // A saved record reaches the store file and comes back from it.
  auto changed = settings["ok"];
  changed["node_name"] = "e2e";
  auto saved = page_call(driver, "save_settings", "{settings: " + tf::json::to_text(changed) + "}");
  EXPECT_TRUE(saved.contains("ok") && saved["ok"].is_null()) << tf::json::to_text(saved);
  auto loaded = page_call(driver, "load_persisted");
  EXPECT_EQ(loaded["ok"], changed);
  auto store =
      tf::json::parse(read_file(home / ".local/share/com.olvendra.tallowfinch.cockpit/tallowfinch.settings.json"));
  ASSERT_TRUE(store.ok());
  EXPECT_EQ((*store)["settings"]["node_name"], "e2e");

  // Start at login: an autostart entry that launches this bundle with "--minimized", and its removal.
  const fs::path entry = home / ".config/autostart/tallowFinch.desktop";
  auto on = page_call(driver, "set_autostart", "{enabled: true}");
  EXPECT_TRUE(on.contains("ok")) << tf::json::to_text(on);
  const std::string entry_text = read_file(entry);
  EXPECT_NE(entry_text.find(fx.main_binary().string()), std::string::npos) << entry_text;
  EXPECT_NE(entry_text.find("--minimized"), std::string::npos) << entry_text;
  EXPECT_EQ(
      (*tf::json::parse(read_file(
          home / ".local/share/com.olvendra.tallowfinch.cockpit/tallowfinch.settings.json")))["settings"]["autostart"],
      true);
  EXPECT_TRUE(page_call(driver, "set_autostart", "{enabled: false}").contains("ok"));
  EXPECT_FALSE(fs::exists(entry));

  // The stack runs: four members and the single-instance lock.
  EXPECT_EQ(member_starts().size(), 4u);
  EXPECT_TRUE(fs::exists(support / "instance.lock"));

  // A second launch hands over to this copy and ends with 0; this copy is asked to come forward.
  const std::string first_pid = read_file(fx.root() / "app.pid").substr(0, read_file(fx.root() / "app.pid").find('\n'));
  fs::path second_log = fx.root() / "second.log";
  EXPECT_EQ(run_direct({}, second_log), 0);
  EXPECT_NE(read_file(second_log).find("another instance is already running (pid " + first_pid + ")"),
            std::string::npos)
      << read_file(second_log);
  EXPECT_TRUE(eventually(
      [&] { return read_file(log_file).find("activation requested by another copy") != std::string::npos; }, 30s))
      << read_file(log_file);
  EXPECT_EQ(member_starts().size(), 4u);               // the second copy started nothing
  EXPECT_TRUE(fs::exists(support / "instance.lock"));  // and left the first copy's lock alone

  // Without a session bus the hand-over cannot reach the first copy; it still ends with 0.
  EXPECT_EQ(
      run_direct({{"DBUS_SESSION_BUS_ADDRESS", "<unset>"}, {"XDG_RUNTIME_DIR", "<unset>"}}, fx.root() / "third.log"), 0)
      << read_file(fx.root() / "third.log");

  // Closing the window ends the application with 0, the stack stopped and every lock file gone.
  auto closed = driver.command("DELETE", "/window");
  driver.forget_session();
  ASSERT_TRUE(eventually([&] { return first_copy_status().has_value(); }, 60s)) << read_file(log_file);
  EXPECT_EQ(first_copy_status(), 0) << read_file(log_file);
  expect_orderly_exit();
}

TEST_F(AppE2E, TerminationSignalEndsLikeClosingTheWindow) {
  WebDriver driver(4444, env());
  ASSERT_TRUE(driver.ready());
  auto session = driver.new_session(write_launcher().string());
  ASSERT_TRUE(session.ok()) << session.error() << "\n" << read_file(log_file);
  ASSERT_TRUE(page_call(driver, "get_settings").contains("ok"));
  const int pid = std::stoi(read_file(fx.root() / "app.pid"));
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  ASSERT_TRUE(eventually([&] { return first_copy_status().has_value(); }, 60s)) << read_file(log_file);
  driver.forget_session();
  EXPECT_EQ(first_copy_status(), 0) << read_file(log_file);
  EXPECT_FALSE(fs::exists(support / "instance.lock"));
  for (const auto& start : member_starts()) {
    const int member = start["pid"].get<int>();
    EXPECT_TRUE(eventually([&] { return ::kill(member, 0) != 0; }, 5s)) << start["role"];
  }
}

// Closing the window while the exit's steps on the main thread never end (the test build's hook
// blocks the first of them in a system call): the stop's watchdog, armed by the quit as by a
// signal, ends the process past the orderly stop's bound (20 s) with status 1 and a line saying
// why, and stops the members, which the blocked exit never reached.
TEST_F(AppE2E, AQuitFromTheWindowIsBoundedWhenTheExitIsBlocked) {
  auto vars = env();
  vars["TF_TEST_BLOCK_EXIT"] = "1";
  WebDriver driver(4444, vars);
  ASSERT_TRUE(driver.ready());
  auto session = driver.new_session(write_launcher().string());
  ASSERT_TRUE(session.ok()) << session.error() << "\n" << read_file(log_file);
  ASSERT_TRUE(page_call(driver, "get_settings").contains("ok"));
  ASSERT_EQ(member_starts().size(), 4u) << read_file(log_file);
  auto closed = driver.command("DELETE", "/window");
  driver.forget_session();
  // A generous bound on the wait: the watchdog's bound, the members' grace and a slow machine.
  ASSERT_TRUE(eventually([&] { return first_copy_status().has_value(); }, 90s)) << read_file(log_file);
  const std::string log = read_file(log_file);
  EXPECT_EQ(first_copy_status(), 1) << log;
  EXPECT_NE(log.find("[tallowfinch] test hook: the main thread blocks"), std::string::npos) << log;
  EXPECT_NE(log.find("[tallowfinch] the quit did not end within 20 s \u2014 members stopped, ending now\n"),
            std::string::npos)
      << log;
  for (const auto& start : member_starts()) {
    const int member = start["pid"].get<int>();
    EXPECT_TRUE(eventually([&] { return process_ended(member); }, 10s)) << start["role"];
  }
}

// How a quit is asked for: the page's window.close(), the window's close, SIGTERM; or the
// application is killed (SIGKILL), which no exit step sees.
enum class Quit { page_closes_the_window, window_closed, sigterm, sigkill };

// Asks the application (`pid`) to quit the given way; false when the signal could not be sent.
bool ask_quit(WebDriver& driver, Quit quit, pid_t pid) {
  switch (quit) {
    case Quit::page_closes_the_window: {
      // The page's own close, once the driver has had its answer.
      tf::json::Value body = tf::json::Value::object();
      body["script"] = "setTimeout(() => window.close(), 0); return true;";
      body["args"] = tf::json::Value::array();
      (void)driver.command("POST", "/execute/sync", body);
      return true;
    }
    case Quit::window_closed: (void)driver.command("DELETE", "/window"); return true;
    case Quit::sigterm: return ::kill(pid, SIGTERM) == 0;
    case Quit::sigkill: return ::kill(pid, SIGKILL) == 0;
  }
  return false;
}

struct QuitCase {
  const char* name;
  Quit quit;
};

class QuitDuringARestart : public AppE2E, public ::testing::WithParamInterface<QuitCase> {
 protected:
  // While this file exists, a member that starts never listens: the engine's restart never gets ready.
  fs::path silence = fx.root() / "members-silent";

  std::map<std::string, std::string> silenced_env() const {
    auto vars = env();
    vars["FAKE_MEMBER_NO_LISTEN_WHEN"] = silence.string();
    return vars;
  }
};

// The stand-in engine is killed once the window shows, and its restart never listens: the power
// supervisor is in the restart's readiness wait (up to 30 s) when the quit comes, which is once the
// restarted engine has started (its line in the report). Whatever asks for the quit, it ends as
// SIGTERM does: well within the wait below (the quit is promised within a second; past the orderly
// stop's bound of 20 s the watchdog would end it with status 1), with status 0, every member stopped
// by the orderly exit (their "runtime.lock" files gone, which the watchdog's forced stop leaves) and
// "instance.lock" released. A launch right after starts the stack and serves.
TEST_P(QuitDuringARestart, EndsAtOnceWithEveryExitStep) {
  const QuitCase& c = GetParam();
  WebDriver driver(4444, silenced_env());
  ASSERT_TRUE(driver.ready());
  auto session = driver.new_session(write_launcher().string());
  ASSERT_TRUE(session.ok()) << session.error() << "\n" << read_file(log_file);
  ASSERT_TRUE(page_call(driver, "get_settings").contains("ok"));
  const auto first = member_starts();
  ASSERT_EQ(first.size(), 4u) << read_file(log_file);
  ASSERT_EQ(first.back()["role"], "engine");

  std::ofstream(silence) << "restarts never listen\n";
  ASSERT_EQ(::kill(first.back()["pid"].get<int>(), SIGKILL), 0);
  ASSERT_TRUE(eventually([&] { return member_starts().size() == 5; }, 60s)) << read_file(log_file);
  ASSERT_EQ(member_starts().back()["role"], "engine");
  ASSERT_NE(read_file(log_file).find("[tallowfinch] resweep: restarting engine\n"), std::string::npos);

  const int pid = std::stoi(read_file(fx.root() / "app.pid"));
  ASSERT_TRUE(ask_quit(driver, c.quit, pid));
  // Generous against the promised second, short of the watchdog's 20 s: fails only on a quit that
  // waits for the restart.
  const bool ended_in_time = eventually([&] { return first_copy_status().has_value(); }, 10s);
  driver.forget_session();
  ASSERT_TRUE(ended_in_time || eventually([&] { return first_copy_status().has_value(); }, 60s)) << read_file(log_file);
  const std::string log = read_file(log_file);
  EXPECT_TRUE(ended_in_time) << log;
  EXPECT_EQ(first_copy_status(), 0) << log;
  EXPECT_EQ(log.find("did not end within"), std::string::npos) << log;
  expect_orderly_exit();

  // The next launch takes the lock and starts every member, ready.
  fs::remove(silence);
  const fs::path next_log = fx.root() / "next.log";
  const pid_t next = start_direct({}, next_log);
  ASSERT_GT(next, 0);
  EXPECT_TRUE(eventually([&] { return read_file(next_log).find("started engine (pid=") != std::string::npos; }, 60s))
      << read_file(next_log);
  EXPECT_EQ(member_starts().size(), 9u) << read_file(next_log);
  EXPECT_NE(read_file(next_log).find("port=8901) ready=true"), std::string::npos) << read_file(next_log);
  EXPECT_EQ(read_file(next_log).find("another instance is already running"), std::string::npos);
  EXPECT_TRUE(fs::exists(support / "instance.lock"));
  ASSERT_EQ(::kill(next, SIGTERM), 0);
  EXPECT_EQ(wait_direct(next), 0) << read_file(next_log);
}

INSTANTIATE_TEST_SUITE_P(Quits, QuitDuringARestart,
                         ::testing::Values(QuitCase{"PageClosesTheWindow", Quit::page_closes_the_window},
                                           QuitCase{"WindowClosed", Quit::window_closed},
                                           QuitCase{"Sigterm", Quit::sigterm}),
                         tf::testing::NameBy<&QuitCase::name>{});

std::vector<pid_t> pids_in(const fs::path& file) {
  std::vector<pid_t> out;
  std::istringstream in(read_file(file));
  for (pid_t pid; in >> pid;) out.push_back(pid);
  return out;
}

// The page's probe, asked for and not waited for: true once a tool of it (one more pid noted in
// `started`) has begun.
bool start_page_probe(WebDriver& driver, const fs::path& started) {
  const std::size_t before = pids_in(started).size();
  return driver
             .execute_async(
                 "window.tfShell.core.invoke('probe_hardware', {});"
                 "arguments[arguments.length - 1](null);")
             .ok() &&
         eventually([&] { return pids_in(started).size() > before; }, 30s);
}

// A hardware tool that never ends (the probe's first, run by the page's probe and by the launch's
// model check) is running when the application quits, by SIGTERM or by closing the window: the
// application ends with 0 and no tool is left running.
TEST_F(AppE2E, AHangingHardwareToolEndsWithTheQuit) {
  const fs::path started = fx.root() / "tool.pids";
  auto vars = env();
  vars["PATH"] = path_with_hanging_tool("nvidia-smi", started);

  const struct {
    const char* name;
    Quit quit;
  } quits[] = {{"SIGTERM", Quit::sigterm}, {"the window's close", Quit::window_closed}};
  for (const auto& q : quits) {
    SCOPED_TRACE(q.name);
    WebDriver driver(4444, vars);
    const pid_t pid = launch_afresh(driver);
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(page_call(driver, "get_settings").contains("ok"));

    // The page's probe: its first tool starts and hangs.
    ASSERT_TRUE(start_page_probe(driver, started)) << read_file(log_file);
    ASSERT_FALSE(process_ended(pids_in(started).back()));

    ASSERT_TRUE(ask_quit(driver, q.quit, pid));
    driver.forget_session();
    ASSERT_TRUE(eventually([&] { return first_copy_status().has_value(); }, 60s)) << read_file(log_file);
    EXPECT_EQ(first_copy_status(), 0) << read_file(log_file);
    for (pid_t tool : pids_in(started)) {
      EXPECT_TRUE(eventually([&] { return process_ended(tool); }, 5s))
          << "tool " << tool << " outlived the application";
      if (!process_ended(tool)) ::kill(tool, SIGKILL);
    }
  }
}

// A host tool of this name in a tool folder of the test's own that notes its pid in `started` as
// it begins and again in `termed` at every SIGTERM, which it otherwise ignores, and never ends by
// itself (it waits on a child, a wait a signal cuts short, so each SIGTERM is noted as it comes).
// Returns the PATH that finds it first.
std::string path_with_tool_ignoring_sigterm(const fs::path& tools, const std::string& name, const fs::path& started,
                                            const fs::path& termed) {
  fs::create_directories(tools);
  tf::testing::write_file(tools / name, "#!/bin/sh\ntrap 'echo $$ >> \"" + termed.string() + "\"' TERM\necho $$ >> '" +
                                            started.string() + "'\nwhile :; do /bin/sleep 1 & wait $!; done\n");
  fs::permissions(tools / name, fs::perms::owner_all);
  const char* path = std::getenv("PATH");
  return tools.string() + ":" + (path != nullptr ? path : "/usr/bin:/bin");
}

// A hardware tool that ignores SIGTERM and never ends (the probe's first, run by the launch's model
// check and by the page's probe) is running when the application goes: the page's window.close(),
// SIGTERM, or SIGKILL of the application. Within 2 s no tool is left: the exit kills what its
// SIGTERM did not end once the tools' grace (a second) has passed, and a killed application's tools
// get SIGKILL as their parent-death signal. The 2 s count from the signal, or for the page's close
// from the moment its stop reached the tool (the tool's note of SIGTERM), since how long the page
// takes to close is the web view's. A tool meets its time limit (4 s) on a slow enough machine
// before the quit comes, and then says no SIGTERM: such a launch proves nothing and is run again.
TEST_F(AppE2E, AHardwareToolThatIgnoresSigtermIsGoneWithinTwoSecondsOfEveryQuit) {
  using Clock = std::chrono::steady_clock;
  const fs::path started = fx.root() / "tool.pids";
  const fs::path termed = fx.root() / "tool.termed";
  auto vars = env();
  vars["PATH"] = path_with_tool_ignoring_sigterm(fx.root() / "tools", "nvidia-smi", started, termed);

  const struct {
    const char* name;
    Quit quit;
    int status;
  } quits[] = {{"the page's window.close()", Quit::page_closes_the_window, 0},
               {"SIGTERM", Quit::sigterm, 0},
               {"SIGKILL", Quit::sigkill, 128 + SIGKILL}};
  constexpr int kLaunches = 3;
  for (const auto& q : quits) {
    SCOPED_TRACE(q.name);
    bool quit_met_a_tool = false;
    for (int launch = 1; launch <= kLaunches && !quit_met_a_tool; ++launch) {
      SCOPED_TRACE("launch " + std::to_string(launch));
      fs::remove(started);
      fs::remove(termed);
      WebDriver driver(4444, vars);
      const pid_t pid = launch_afresh(driver);
      ASSERT_GT(pid, 0);
      ASSERT_TRUE(page_call(driver, "get_settings").contains("ok"));

      // The page's probe: its first tool starts and hangs, beside the launch's unless that one has
      // met its time limit already. The tools running just before the quit:
      ASSERT_TRUE(start_page_probe(driver, started)) << read_file(log_file);
      std::vector<pid_t> running;
      for (pid_t tool : pids_in(started)) {
        if (!process_ended(tool)) running.push_back(tool);
      }

      ASSERT_TRUE(ask_quit(driver, q.quit, pid));
      const auto asked = Clock::now();
      // When each tool running was first seen to have its SIGTERM, and to have ended.
      std::map<pid_t, Clock::time_point> termed_at;
      std::map<pid_t, Clock::time_point> ended_at;
      const bool all_ended = eventually(
          [&] {
            const auto now = Clock::now();
            for (pid_t tool : pids_in(termed)) termed_at.try_emplace(tool, now);
            for (pid_t tool : running) {
              if (process_ended(tool)) ended_at.try_emplace(tool, now);
            }
            return ended_at.size() == running.size();
          },
          60s);
      driver.forget_session();
      EXPECT_TRUE(all_ended) << "a tool outlived the application\n" << read_file(log_file);
      for (pid_t tool : pids_in(started)) {
        if (!process_ended(tool)) ::kill(tool, SIGKILL);
      }
      ASSERT_TRUE(eventually([&] { return first_copy_status().has_value(); }, 60s)) << read_file(log_file);
      EXPECT_EQ(first_copy_status(), q.status) << read_file(log_file);

      for (pid_t tool : running) {
        // A killed application's tool is killed at once; a stop's tool says its SIGTERM, unless
        // its time limit ended it before the stop reached it.
        std::optional<Clock::time_point> from;
        if (q.quit == Quit::sigkill) {
          from = asked;
        } else if (termed_at.contains(tool)) {
          from = q.quit == Quit::sigterm ? asked : termed_at.at(tool);
        }
        if (!from || !ended_at.contains(tool)) continue;
        quit_met_a_tool = true;
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(ended_at.at(tool) - *from);
        EXPECT_LE(took, 2s) << "tool " << tool << " outlived the quit by " << took.count() << " ms\n"
                            << read_file(log_file);
      }
    }
    EXPECT_TRUE(quit_met_a_tool) << "in " << kLaunches << " launches no quit came while a tool ran";
  }
}

// SIGTERM while the launch's reaper waits for a `ps` that never answers: the run gives `ps` up at
// the stop, and the launch goes on to its exit, within a second and with status 0, instead of
// waiting out the bound of `ps` (5 s).
TEST_F(AppE2E, TerminationSignalWhileTheLaunchsPsHangsEndsTheLaunchWithinASecond) {
  const fs::path started = fx.root() / "ps.pids";
  const fs::path log = fx.root() / "ps.log";
  const pid_t pid = start_direct({{"PATH", path_with_hanging_tool("ps", started)}}, log);
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(eventually([&] { return !pids_in(started).empty(); }, 60s)) << read_file(log);
  const pid_t ps = pids_in(started).front();
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  const auto signalled = std::chrono::steady_clock::now();
  int status = 0;
  const bool ended = eventually([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, 1s);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - signalled);
  if (!ended) {
    EXPECT_EQ(wait_direct(pid), 0) << read_file(log);
  } else {
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << read_file(log);
  }
  EXPECT_TRUE(ended) << "ended after " << took.count() << " ms\n" << read_file(log);
  EXPECT_NE(read_file(log).find("[tallowfinch] received SIGTERM — stopping"), std::string::npos) << read_file(log);
  EXPECT_TRUE(eventually([&] { return process_ended(ps); }, 5s)) << "ps " << ps << " outlived the launch";
  if (!process_ended(ps)) ::kill(ps, SIGKILL);
  // Nothing was started, and the lock is free for the next launch.
  EXPECT_TRUE(member_starts().empty());
  EXPECT_FALSE(fs::exists(support / "instance.lock"));
}

// Whether a top-level window with this title is on the test's display.
bool window_shown(std::string_view title) {
  FILE* p = ::popen("xwininfo -root -tree 2>/dev/null", "r");
  if (p == nullptr) return false;
  std::string out;
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, p)) > 0;) out.append(buffer, n);
  ::pclose(p);
  return out.find(title) != std::string::npos;
}

TEST_F(AppE2E, TerminationSignalWhileTheInstallOfferWaitsClosesItAndEndsTheLaunch) {
  // From its temporary folder the bundle offers the move into Applications and waits on the answer.
  const std::string_view offer = "Move tallowFinch to your Applications folder?";
  fs::path log = fx.root() / "offer.log";
  const pid_t pid = start_direct({{"TF_SKIP_INSTALL_CHECKS", "<unset>"}}, log);
  ASSERT_TRUE(eventually([&] { return window_shown(offer); }, 60s)) << read_file(log);
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  EXPECT_EQ(wait_direct(pid), 0) << read_file(log);
  EXPECT_NE(read_file(log).find("[tallowfinch] received SIGTERM — stopping"), std::string::npos) << read_file(log);
  EXPECT_FALSE(window_shown(offer));
  // Nothing was started and the lock is free for the next launch.
  EXPECT_TRUE(member_starts().empty());
  EXPECT_FALSE(fs::exists(support / "instance.lock"));
}

// The page asks for the report's save and goes on without waiting for the answer.
bool ask_to_save_report(WebDriver& driver) {
  tf::json::Value ask = tf::json::Value::object();
  ask["script"] =
      "window.tfShell.core.invoke('save_report_markdown', {content: '# report', defaultName: 'report.md'});"
      "return null;";
  ask["args"] = tf::json::Value::array();
  return driver.command("POST", "/execute/sync", ask).ok();
}

// Whether the application's save dialog is on the test's display: a top-level window of the
// application whose role is the toolkit's file chooser's.
bool save_dialog_shown() {
  FILE* p = ::popen(
      "for w in $(xwininfo -root -tree 2>/dev/null | grep -F '\"tallowfinch\": (\"tallowfinch\"'"
      " | awk '{print $1}'); do xprop -id \"$w\" WM_WINDOW_ROLE 2>/dev/null; done",
      "r");
  if (p == nullptr) return false;
  std::string out;
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, p)) > 0;) out.append(buffer, n);
  ::pclose(p);
  return out.find("\"GtkFileChooserDialog\"") != std::string::npos;
}

// The report's save dialog is open, without a loop of its own, when a quit comes: the page's
// window.close(), the window's close and SIGTERM each close it as cancelled and end the application
// as at any other time, with status 0, every exit step run (members stopped, the lock released),
// instead of waiting for the stop's bound.
TEST_F(AppE2E, AQuitWhileTheSaveDialogIsOpenClosesItAsCancelled) {
  const struct {
    const char* name;
    Quit quit;
  } cases[] = {
      {"the page's window.close()", Quit::page_closes_the_window},
      {"the window's close", Quit::window_closed},
      {"SIGTERM", Quit::sigterm},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t started_before = member_starts().size();
    WebDriver driver(4444, env());
    const pid_t pid = launch_afresh(driver);
    ASSERT_GT(pid, 0);

    // The page asks for the save and goes on; the dialog opens and the page still gets answers.
    ASSERT_TRUE(ask_to_save_report(driver));
    ASSERT_TRUE(eventually(save_dialog_shown, 60s)) << read_file(log_file);
    EXPECT_TRUE(page_call(driver, "get_settings").contains("ok"));
    ASSERT_EQ(member_starts().size(), started_before + 4) << read_file(log_file);

    ASSERT_TRUE(ask_quit(driver, c.quit, pid));
    // A hang shows as the stop's bound (20 s, then status 1 or 143); the wait only keeps a broken
    // run from hanging the test.
    ASSERT_TRUE(eventually([&] { return first_copy_status().has_value(); }, 60s)) << read_file(log_file);
    driver.forget_session();
    const std::string log = read_file(log_file);
    EXPECT_EQ(first_copy_status(), 0) << log;
    EXPECT_NE(log.find("[tallowfinch] quit: 1 open dialog(s) closed as cancelled\n"), std::string::npos) << log;
    EXPECT_EQ(log.find("did not end within 20 s"), std::string::npos) << log;
    EXPECT_FALSE(save_dialog_shown());
    expect_orderly_exit(started_before);
  }
}

// How many of the application's (`pid`) windows on the test's display have this title, or this role.
std::size_t windows_of(pid_t pid, std::string_view title, std::string_view role = {}) {
  std::size_t count = 0;
  for (const auto& w : tf::testing::windows_of(pid)) count += (role.empty() ? w.title == title : w.role == role);
  return count;
}
std::size_t save_dialogs_of(pid_t pid) { return windows_of(pid, {}, "GtkFileChooserDialog"); }

// The window manager's close of the main window (its WM_DELETE_WINDOW message, sent to the window
// on the display as a window manager sends it when the user clicks the close button) is a quit like
// the page's close, also while save dialogs are open: they are closed as cancelled and the
// application ends by its orderly stop, with status 0 and every exit step run (past the stop's
// bound of 20 s the watchdog would end it with status 1 and its line).
TEST_F(AppE2E, TheWindowManagersCloseQuitsAlsoWithSaveDialogsOpen) {
  const struct {
    const char* name;
    std::size_t dialogs;
  } cases[] = {{"no dialog", 0}, {"one save dialog", 1}, {"two save dialogs", 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t started_before = member_starts().size();
    WebDriver driver(4444, env());
    const pid_t pid = launch_afresh(driver);
    ASSERT_GT(pid, 0);

    for (std::size_t i = 0; i < c.dialogs; ++i) ASSERT_TRUE(ask_to_save_report(driver));
    ASSERT_TRUE(
        eventually([&] { return windows_of(pid, "tallowFinch") == 1 && save_dialogs_of(pid) == c.dialogs; }, 60s))
        << read_file(log_file);
    EXPECT_TRUE(page_call(driver, "get_settings").contains("ok"));
    ASSERT_EQ(member_starts().size(), started_before + 4) << read_file(log_file);

    const auto sent = tf::testing::close_as_window_manager(pid, "tallowFinch");
    ASSERT_TRUE(sent.ok()) << sent.error();
    // The stop's bound shows as status 1 and the watchdog's line; the wait only keeps a broken run
    // from hanging the test.
    ASSERT_TRUE(eventually([&] { return first_copy_status().has_value(); }, 60s)) << read_file(log_file);
    driver.forget_session();
    const std::string log = read_file(log_file);
    EXPECT_EQ(first_copy_status(), 0) << log;
    EXPECT_EQ(log.find("did not end within 20 s"), std::string::npos) << log;
    if (c.dialogs > 0) {
      EXPECT_NE(log.find("[tallowfinch] quit: " + std::to_string(c.dialogs) + " open dialog(s) closed as cancelled\n"),
                std::string::npos)
          << log;
    } else {
      EXPECT_EQ(log.find("open dialog(s) closed as cancelled"), std::string::npos) << log;
    }
    EXPECT_EQ(save_dialogs_of(pid), 0u);
    expect_orderly_exit(started_before);
  }
}

TEST_F(AppE2E, WithoutADisplayTheBuildFailsWith101) {
  fs::path log = fx.root() / "nodisplay.log";
  EXPECT_EQ(run_direct({{"DISPLAY", "<unset>"}, {"WAYLAND_DISPLAY", "<unset>"}}, log), 101);
  // The four members it started are stopped before it ends.
  const auto starts = member_starts();
  EXPECT_EQ(starts.size(), 4u);
  for (const auto& start : starts) {
    const int pid = start["pid"].get<int>();
    EXPECT_TRUE(eventually([&] { return process_ended(pid); }, 5s)) << start["role"];
  }
  const std::string text = read_file(log);
  EXPECT_NE(
      text.find("[tallowfinch] nightWeave contribute is disabled in this version — policy/heartbeat loop not started"),
      std::string::npos)
      << text;
  EXPECT_NE(text.find("[tallowfinch] failed to build tallowFinch cockpit: "), std::string::npos) << text;
  // No clean-up on this path: the lock file stays behind with a dead pid.
  EXPECT_TRUE(fs::exists(support / "instance.lock"));
}

}  // namespace
}  // namespace tallowfinch::testing
