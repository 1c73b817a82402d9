// The real application from a fixture bundle with the stand-in members: the stack start, port
// collisions, the reuse of a cockpit, the headless modes and the orderly exit on a signal.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "app_run.hpp"
#include "stack/files.hpp"
#include "tarn_runtime_manager/lockfile.hpp"
#include "tf/platform/process.hpp"
#include "tf/testing/loopback.hpp"
#include "tf/testing/wait.hpp"

namespace tallowfinch::testing {
namespace {

using tf::testing::eventually;
using tf::testing::listen_loopback;
using tf::testing::listening;

const char* kMembers[] = {"ollama", "scheduler", "node-run", "engine"};

std::optional<std::string> env_of(const tf::json::Value& start, const std::string& name) {
  const auto& env = start["env"];
  if (!env.contains(name)) return std::nullopt;
  return env[name].get<std::string>();
}

TEST(StackRun, AllReadyThenOrderlyExitOnSigterm) {
  AppRun app;
  app.start({{"TF_SCHEDULER_BIND_HOST", " 127.0.0.1 "}, {"TF_STACK_ONLY", "1"}});
  ASSERT_TRUE(app.wait_for_log("supervising stack headless")) << app.log();
  const std::string log = app.log();

  // The composition state went from starting to ready, and the members started in order.
  auto starting = log.find("composition-state -> RUNTIME_STARTING");
  auto ready = log.find("composition-state -> ENGINE_READY");
  ASSERT_NE(starting, std::string::npos) << log;
  ASSERT_NE(ready, std::string::npos) << log;
  EXPECT_LT(starting, ready);
  std::string state = read_file(app.support() / "run/composition_state.json");
  EXPECT_NE(state.find("\"state\":\"ENGINE_READY\""), std::string::npos) << state;
  EXPECT_NE(state.find("\"typed_reason\":\"\",\"retryable\":false"), std::string::npos) << state;
  for (const char* name : {"ollama", "scheduler", "node", "engine"}) {
    EXPECT_NE(log.find(std::string("started ") + name + " (pid="), std::string::npos) << name << "\n" << log;
  }
  EXPECT_NE(log.find("started engine (pid="), std::string::npos);
  EXPECT_NE(log.find("port=8901) ready=true"), std::string::npos) << log;

  // What each member was handed.
  auto starts = app.starts();
  ASSERT_EQ(starts.size(), 4u);
  const std::string s = app.support().string();
  EXPECT_EQ(starts[0]["role"], "ollama");
  EXPECT_EQ(starts[0]["argv"][1], "serve");
  auto ollama_host = env_of(starts[0], "OLLAMA_HOST").value_or("");
  EXPECT_EQ(ollama_host.rfind("127.0.0.1:", 0), 0u);
  EXPECT_EQ(env_of(starts[0], "OLLAMA_MODELS"), s + "/models");
  EXPECT_EQ(env_of(starts[0], "OLLAMA_NO_CLOUD"), "1");
  EXPECT_TRUE(env_of(starts[0], "OLLAMA_MAX_LOADED_MODELS"));
  EXPECT_TRUE(env_of(starts[0], "OLLAMA_NUM_PARALLEL"));
  EXPECT_EQ(starts[1]["role"], "scheduler");
  EXPECT_EQ(env_of(starts[1], "TF_SCHEDULER_BIND_HOST"), "127.0.0.1");
  EXPECT_EQ(env_of(starts[1], "TARN_SCHEDULER_DB"), s + "/scheduler.db");
  EXPECT_EQ(starts[2]["role"], "node");
  EXPECT_EQ(env_of(starts[2], "TARN_OLLAMA_URL"), "http://" + ollama_host);
  EXPECT_EQ(env_of(starts[2], "TARN_TRANSPORT"), "pull");
  EXPECT_EQ(env_of(starts[2], "TARN_HOME"), s + "/node");
  EXPECT_EQ(starts[3]["role"], "engine");
  EXPECT_EQ(starts[3]["argv"][1], "8901");
  EXPECT_EQ(env_of(starts[3], "TARN_SCHEDULER_URL"), "http://127.0.0.1:9000");
  EXPECT_EQ(env_of(starts[3], "TARN_COMPOSITION_STATE_PATH"), s + "/run/composition_state.json");
  EXPECT_EQ(env_of(starts[3], "TARN_COMPOSITION_ID").value_or("").rfind("tf-", 0), 0u);
  EXPECT_EQ(env_of(starts[3], "TARNVANE_URL"), "https://vane.olvendra.com");
  EXPECT_FALSE(env_of(starts[3], "TALLOWFINCH_LOCAL_MODE"));
  for (const auto& start : starts) {
    EXPECT_EQ(env_of(start, "PYTHONDONTWRITEBYTECODE"), "1") << start["role"];
    EXPECT_EQ(env_of(start, "TARNKIT_RUNTIME_INSTANCE_ID").value_or("").size(), 36u) << start["role"];
    EXPECT_EQ(start["pgid"], start["pid"]) << start["role"];
  }

  // SIGTERM: every member stopped, every lock file removed, status 0.
  app.signal(SIGTERM);
  ASSERT_EQ(app.wait(), 0) << app.log();
  for (const char* member : kMembers) EXPECT_FALSE(fs::exists(app.support() / "run" / member / "runtime.lock"));
  EXPECT_FALSE(fs::exists(app.support() / "instance.lock"));
  for (const auto& start : starts) EXPECT_FALSE(tf::platform::process_exists(start["pid"].get<pid_t>()));
}

TEST(StackRun, MemberThatNeverListensDegradesTheStack) {
  AppRun app;
  ASSERT_EQ(app.run({{"FAKE_MEMBER_NO_LISTEN", "node"}, {"TF_COLLISION_PROBE", "1"}}), 0) << app.log();
  const std::string log = app.log();
  EXPECT_NE(log.find("port=9100) ready=false"), std::string::npos) << log;
  std::string state = read_file(app.support() / "run/composition_state.json");
  EXPECT_NE(state.find("\"state\":\"DEGRADED\""), std::string::npos) << state;
  EXPECT_NE(state.find("\"typed_reason\":\"stack_not_ready:scheduler=true,node=false,cockpit=true\","
                       "\"retryable\":true"),
            std::string::npos)
      << state;
  // The probe mode ends without clean-up: the lock files stay (the members end with the process).
  EXPECT_TRUE(fs::exists(app.support() / "run/engine/runtime.lock"));
}

TEST(StackRun, ForeignListenerIsRefused) {
  auto squatter = listen_loopback(9000);  // a listener that is not ours
  ASSERT_TRUE(squatter.fd.valid());
  AppRun app;
  EXPECT_EQ(app.run({{"TF_COLLISION_PROBE", "1"}}), 2) << app.log();
  EXPECT_EQ(read_file(app.support() / "port_collision.json"),
            "{\"ports\":[9000],\"message\":\"fixed loopback port(s) occupied by a foreign process \u2014 refusing "
            "to impersonate an old UI\"}");
  EXPECT_EQ(app.log(),
            "[tallowfinch] PORT COLLISION: 127.0.0.1:9000 occupied by a foreign process (not our scheduler "
            "lockfile)\n[tallowfinch] refusing to start stack \u2014 foreign squatters on port(s) [9000]\n");
  EXPECT_TRUE(app.starts().empty());
  EXPECT_FALSE(fs::exists(app.support() / "run/composition_state.json"));

  // With the stack-only switch as well, the probe decides.
  AppRun both;
  EXPECT_EQ(both.run({{"TF_COLLISION_PROBE", "1"}, {"TF_STACK_ONLY", "1"}}), 2) << both.log();
  // Any other value than "1" selects nothing: a plain launch refuses the stack and goes on.
  AppRun not_one;
  not_one.start({{"TF_COLLISION_PROBE", "true"}, {"TF_STACK_ONLY", "1"}});
  EXPECT_TRUE(not_one.wait_for_log("supervising stack headless")) << not_one.log();
  not_one.signal(SIGTERM);
  EXPECT_EQ(not_one.wait(), 0) << not_one.log();
}

TEST(StackRun, AllThreePortsForeignWithAnEmptyStack) {
  auto a = listen_loopback(8901), b = listen_loopback(9000), c = listen_loopback(9100);
  ASSERT_TRUE(a.fd && b.fd && c.fd);
  AppRun app;
  app.start({{"TF_STACK_ONLY", "1"}});
  ASSERT_TRUE(app.wait_for_log("supervising stack headless")) << app.log();
  app.signal(SIGINT);
  EXPECT_EQ(app.wait(), 0) << app.log();
  EXPECT_EQ(read_file(app.support() / "port_collision.json").rfind("{\"ports\":[8901, 9000, 9100],", 0), 0u);
  EXPECT_NE(app.log().find("foreign squatters on port(s) [8901, 9000, 9100]"), std::string::npos);
  EXPECT_EQ(read_file(app.support() / "sleep_wake.json").rfind("{\"state\":\"running\",", 0), 0u);
  EXPECT_FALSE(fs::exists(app.support() / "instance.lock"));
}

TEST(StackRun, OwnedCockpitIsReused) {
  AppRun app;
  // A running earlier copy (elsewhere) whose engine serves 8901 and is recorded in the lock file
  // this launch reads.
  tf::testing::BundleFixture earlier;
  tf::platform::SpawnOptions options;
  options.program = earlier.main_binary();
  options.args = {"--spawn", earlier.engine().string(), "8901"};
  options.env = {{"FAKE_MEMBER_REPORT", (earlier.root() / "report.jsonl").string()}};
  options.new_process_group = true;
  auto earlier_app = tf::platform::spawn(options);
  ASSERT_TRUE(earlier_app);
  std::optional<tf::json::Value> engine_start;
  ASSERT_TRUE(eventually([&] {
    for (auto& start : AppRun::starts_in(earlier.root() / "report.jsonl"))
      if (start["role"] == "engine") engine_start = start;
    return engine_start.has_value();
  }));
  tarn_runtime_manager::RuntimeLockfile record{
      (*engine_start)["pid"].get<std::uint32_t>(), 8901, earlier.engine().string(), "0.1.0", "2026-01-01T00:00:00.000Z",
      "00000000-0000-4000-8000-000000000000"};
  fs::create_directories(app.support() / "run/engine");
  ASSERT_TRUE(record.write(app.support() / "run/engine/runtime.lock"));
  // Wait until the earlier engine answers.
  ASSERT_TRUE(eventually([] { return listening(8901); }));

  EXPECT_EQ(app.run({{"TF_COLLISION_PROBE", "1"}}), 0) << app.log();
  EXPECT_EQ(app.log(), "[tallowfinch] cockpit already live on 8901 (owned); reusing\n");
  EXPECT_FALSE(fs::exists(app.support() / "run/composition_state.json"));
  EXPECT_TRUE(app.starts().empty());
  tf::platform::signal_process_group((*engine_start)["pid"].get<pid_t>(), SIGKILL);
  (void)earlier_app->kill();
  (void)earlier_app->wait();
}

TEST(StackRun, StackOnlyRestartsAKilledMemberAndStopsOnSigterm) {
  AppRun app;
  app.start({{"TF_STACK_ONLY", "1"}, {"FAKE_MEMBER_IGNORE_TERM", "scheduler"}});
  ASSERT_TRUE(app.wait_for_log("TF_STACK_ONLY=1 \u2014 supervising stack headless")) << app.log();
  EXPECT_EQ(read_file(app.support() / "sleep_wake.json").rfind("{\"state\":\"running\",", 0), 0u);

  auto before = tarn_runtime_manager::RuntimeLockfile::read(app.support() / "run/engine/runtime.lock");
  ASSERT_TRUE(before);
  ASSERT_EQ(::kill(static_cast<pid_t>(before->pid), SIGKILL), 0);
  ASSERT_TRUE(app.wait_for_log("resweep: restarting engine")) << app.log();
  ASSERT_TRUE(app.wait_for_log("started engine (pid=", 2)) << app.log();
  auto after = tarn_runtime_manager::RuntimeLockfile::read(app.support() / "run/engine/runtime.lock");
  ASSERT_TRUE(after);
  EXPECT_NE(after->pid, before->pid);
  EXPECT_NE(after->runtime_instance_id, before->runtime_instance_id);
  EXPECT_EQ(app.log().find("resweep: restarting scheduler"), std::string::npos);

  app.signal(SIGTERM);
  EXPECT_EQ(app.wait(), 0) << app.log();
  EXPECT_NE(app.log().find("received SIGTERM"), std::string::npos);
  for (const char* member : kMembers) EXPECT_FALSE(fs::exists(app.support() / "run" / member / "runtime.lock"));
  EXPECT_FALSE(fs::exists(app.support() / "instance.lock"));
  for (const auto& start : app.starts()) EXPECT_FALSE(tf::platform::process_exists(start["pid"].get<pid_t>()));
}

TEST(StackRun, SigintDuringTheStackStartStopsWhatWasStarted) {
  AppRun app;
  app.start({{"FAKE_MEMBER_NO_LISTEN", "scheduler"}, {"TF_STACK_ONLY", "1"}});
  ASSERT_TRUE(app.wait_for_log("started ollama (pid=")) << app.log();
  app.signal(SIGINT);
  EXPECT_EQ(app.wait(), 0) << app.log();
  EXPECT_EQ(app.log().find("started node"), std::string::npos) << app.log();
  for (const char* member : kMembers) EXPECT_FALSE(fs::exists(app.support() / "run" / member / "runtime.lock"));
  EXPECT_FALSE(fs::exists(app.support() / "instance.lock"));
}

TEST(StackRun, LeftoversOfACrashedRunAreReapedBeforeTheStart) {
  AppRun app;
  // Two members of an earlier run whose application is gone, still holding their ports.
  std::vector<tf::platform::Child> leftovers;
  for (const char* role : {"scheduler", "node"}) {
    tf::platform::SpawnOptions options;
    options.program = app.fixture().engine();
    options.args = {role};
    options.new_process_group = true;
    auto child = tf::platform::spawn(options);
    ASSERT_TRUE(child);
    leftovers.push_back(std::move(child).value());
  }
  const std::string pids = "[" + std::to_string(leftovers[0].pid()) + ", " + std::to_string(leftovers[1].pid()) + "]";

  app.start({{"TF_STACK_ONLY", "1"}});
  ASSERT_TRUE(app.wait_for_log("supervising stack headless")) << app.log();
  const std::string log = app.log();
  EXPECT_EQ(
      log.rfind("[tallowfinch] startup reaper: stopped 2 stale bundle process(es) from a prior run: " + pids + "\n", 0),
      0u)
      << log;
  EXPECT_EQ(log.find("PORT COLLISION"), std::string::npos) << log;
  EXPECT_NE(log.find("composition-state -> ENGINE_READY"), std::string::npos) << log;
  for (auto& child : leftovers) {
    auto status = child.wait();
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->signaled());
  }
  app.signal(SIGTERM);
  EXPECT_EQ(app.wait(), 0) << app.log();
}

TEST(StackRun, SecondLaunchHandsOverAndTouchesNothing) {
  AppRun first;
  first.start({{"TF_STACK_ONLY", "1"}});
  ASSERT_TRUE(first.wait_for_log("supervising stack headless")) << first.log();
  const std::string lock = read_file(first.support() / "instance.lock");
  const auto members_before = first.starts().size();

  AppRun second(first.home());
  EXPECT_EQ(second.run({{"TF_STACK_ONLY", "1"}}), 0) << second.log();
  EXPECT_EQ(second.log(), "[tallowfinch] another instance is already running (pid " + lock +
                              ") \u2014 activating it and exiting without touching anything\n");
  EXPECT_EQ(read_file(first.support() / "instance.lock"), lock);
  EXPECT_EQ(first.starts().size(), members_before);
  EXPECT_TRUE(second.starts().empty());

  first.signal(SIGTERM);
  EXPECT_EQ(first.wait(), 0) << first.log();
}

// Every member and the grandchild of the one that has one, gone (the orphans go to this PID
// namespace's first process, which reaps them once they have ended).
void expect_members_gone(const AppRun& app) {
  int members = 0;
  for (const auto& start : app.starts()) {
    if (!start.contains("role")) continue;  // a TERM noted by a member that ignores it
    ++members;
    for (const char* key : {"pid", "grandchild"}) {
      if (start[key].is_null()) continue;
      const auto pid = start[key].get<pid_t>();
      EXPECT_TRUE(eventually([pid] { return !tf::platform::process_exists(pid); }))
          << start["role"] << " " << key << " " << pid << " still runs";
      if (tf::platform::process_exists(pid)) ::kill(pid, SIGKILL);
    }
  }
  EXPECT_EQ(members, 4);
}

// The main thread blocked in a system call (the test build's hook) never carries out the stop: the
// stop's watchdog does. One member ignores TERM and another has a child in its group, so only a
// stop of their whole groups, TERM then KILL, ends them (a parent-death signal alone would not).
struct BlockedStopCase {
  const char* name;
  bool second_signal;
  std::chrono::seconds deadline;  // a generous bound on the wait, never a measured speed
  const char* line;
};

void PrintTo(const BlockedStopCase& c, std::ostream* os) { *os << c.name; }

class BlockedMainThread : public ::testing::TestWithParam<BlockedStopCase> {};

INSTANTIATE_TEST_SUITE_P(
    Stops, BlockedMainThread,
    ::testing::Values(
        // Past the orderly stop's bound (20 s), with room for the members' grace and a slow machine.
        BlockedStopCase{"OneSigtermEndsItPastTheBound", false, std::chrono::seconds(60),
                        "[tallowfinch] the stop did not end within 20 s \u2014 members stopped, ending now\n"},
        // At once: well inside the bound that the single signal waits for.
        BlockedStopCase{"ASecondSigtermEndsItAtOnce", true, std::chrono::seconds(10),
                        "[tallowfinch] received SIGTERM again \u2014 members stopped, ending now\n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_P(BlockedMainThread, StopIsObeyedAndTheMembersStopped) {
  AppRun app;
  app.start({{"TF_STACK_ONLY", "1"},
             {"TF_TEST_BLOCK_MAIN_THREAD", "1"},
             {"FAKE_MEMBER_IGNORE_TERM", "scheduler"},
             {"FAKE_MEMBER_GRANDCHILD", "node"}});
  ASSERT_TRUE(app.wait_for_log("test hook: the main thread blocks")) << app.log();
  ASSERT_EQ(app.starts().size(), 4u) << app.log();
  app.signal(SIGTERM);
  ASSERT_TRUE(app.wait_for_log("received SIGTERM \u2014 stopping")) << app.log();
  if (GetParam().second_signal) app.signal(SIGTERM);
  EXPECT_EQ(app.wait(GetParam().deadline), 128 + SIGTERM) << app.log();
  const std::string log = app.log();
  EXPECT_NE(log.find(GetParam().line), std::string::npos) << log;
  EXPECT_EQ(log.find("supervising stack headless"), std::string::npos) << log;
  expect_members_gone(app);
}

// However the application ends: killed while its stack runs, it leaves no member running.
TEST(StackRun, NoMemberOutlivesAnApplicationKilledWithSigkill) {
  AppRun app;
  app.start({{"TF_STACK_ONLY", "1"}});
  ASSERT_TRUE(app.wait_for_log("supervising stack headless")) << app.log();
  ASSERT_EQ(app.starts().size(), 4u) << app.log();
  app.signal(SIGKILL);
  EXPECT_EQ(app.wait(), 128 + SIGKILL);
  expect_members_gone(app);
}

// What stands in place of a file of the application's own folder, at the start with a foreign
// holder of a fixed port (so "port_collision.json" is written): the start never waits on it, says
// what it did in one line, and SIGTERM ends the run as usual.
struct OddFile {
  const char* name;  // the case's name
  const char* file;  // "instance.lock" or "port_collision.json"
  const char* kind;  // "fifo", "folder", "zero_link" or "large"
  std::string line;  // the line's end after the file's path; empty: no line about the file
};

void PrintTo(const OddFile& c, std::ostream* out) { *out << c.name; }

class StartWithAnOddFile : public ::testing::TestWithParam<OddFile> {};

TEST_P(StartWithAnOddFile, ClearLineNeverAHangAndSigtermObeyed) {
  const OddFile& c = GetParam();
  auto squatter = listen_loopback(9000);
  ASSERT_TRUE(squatter.fd.valid());
  AppRun app;
  fs::create_directories(app.support());
  const fs::path path = app.support() / c.file;
  const std::string kind = c.kind;
  if (kind == "fifo") {
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  } else if (kind == "folder") {
    fs::create_directory(path);
  } else if (kind == "zero_link") {
    fs::create_symlink("/dev/zero", path);
  } else {
    tf::testing::write_file(path, "");
    fs::resize_file(path, 100u << 20);  // 100 MB, sparse
  }

  app.start({{"TF_STACK_ONLY", "1"}});
  ASSERT_TRUE(app.wait_for_log("supervising stack headless")) << app.log();
  const std::string log = app.log();
  const bool lock = std::string(c.file) == "instance.lock";
  const std::string about = lock ? "[tallowfinch] single-instance lock " + path.string()
                                 : "[tallowfinch] port collision record " + path.string() + " not written";
  if (c.line.empty()) {
    EXPECT_EQ(log.find(about), std::string::npos) << log;
  } else {
    EXPECT_NE(log.find(about + c.line + "\n"), std::string::npos) << log;
  }
  EXPECT_NE(log.find("foreign squatters on port(s) [9000]"), std::string::npos) << log;
  if (lock) {
    // Taken afresh: the file now holds a pid.
    const std::string pid = read_file(path);
    EXPECT_TRUE(!pid.empty() && pid.size() < 12 && pid.find_first_not_of("0123456789") == std::string::npos) << pid;
  } else if (kind == "large") {
    EXPECT_EQ(read_file(path).rfind("{\"ports\":[9000],\"message\":", 0), 0u);
  }

  app.signal(SIGTERM);
  EXPECT_EQ(app.wait(std::chrono::seconds(60)), 0) << app.log();
  EXPECT_NE(app.log().find("received SIGTERM"), std::string::npos) << app.log();
  if (lock) {
    EXPECT_FALSE(fs::exists(fs::symlink_status(path))) << "the lock released";
  } else if (kind != "large") {
    // Refused and left as it was.
    const auto type = fs::symlink_status(path).type();
    EXPECT_EQ(type, kind == "fifo"     ? fs::file_type::fifo
                    : kind == "folder" ? fs::file_type::directory
                                       : fs::file_type::symlink);
  }
}

INSTANTIATE_TEST_SUITE_P(
    StackRun, StartWithAnOddFile,
    ::testing::Values(OddFile{"LockFifo", "instance.lock", "fifo",
                              ": not a regular file: a FIFO; removed it, taking the lock afresh"},
                      OddFile{"LockFolder", "instance.lock", "folder",
                              ": Is a directory (os error 21); removed it, taking the lock afresh"},
                      OddFile{"LockLinkToDevZero", "instance.lock", "zero_link",
                              ": not a regular file: a link; removed it, taking the lock afresh"},
                      OddFile{"LockOf100MB", "instance.lock", "large", ""},
                      OddFile{"CollisionFifo", "port_collision.json", "fifo", ": not a regular file: a FIFO"},
                      OddFile{"CollisionFolder", "port_collision.json", "folder", ": Is a directory (os error 21)"},
                      OddFile{"CollisionLinkToDevZero", "port_collision.json", "zero_link",
                              ": not a regular file: a link"},
                      OddFile{"CollisionOf100MB", "port_collision.json", "large", ""}),
    [](const ::testing::TestParamInfo<OddFile>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tallowfinch::testing
