// Starting and stopping real runtimes (the stand-in member) inside a private PID namespace.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <regex>

#include "bundle_fixture.hpp"
#include "support.hpp"
#include "tarn_runtime_manager/runtime_manager.hpp"
#include "tf/uuid.hpp"

namespace tarn_runtime_manager {
namespace {
namespace fs = std::filesystem;
using namespace tarn_runtime_manager::testing;
using Env = std::vector<std::pair<std::string, std::string>>;

// Each test gets a fresh bundle and its own work folder, so reports, run directories and lock
// files never carry over between tests.
class RuntimeStart : public ::testing::Test {
 protected:
  tf::testing::BundleFixture fx;
  tf::testing::TempDir work{"tf-runtime"};
  // Every member started through engine_spec appends its JSON lines here; wait_for_starts and
  // term_events read them back.
  fs::path report = work.path() / "report.jsonl";
  // Two levels below the work folder and never created by the tests: start succeeds here, so start
  // makes the missing directories itself.
  fs::path run_dir = work.path() / "run" / "engine";

  // The report variable goes in front, so entries the caller passes come after it;
  // LockFileAndEnvironment shows that a later entry for the same name wins. The port is both the
  // only argument and the spec's port, from which base_url is derived.
  RuntimeSpec engine_spec(std::uint16_t port, Env env = {}) {
    env.insert(env.begin(), {"FAKE_MEMBER_REPORT", report.string()});
    return RuntimeSpec{.binary = fx.engine(),
                       .args = {std::to_string(port)},
                       .env = std::move(env),
                       .binary_path = fx.engine().string(),
                       .app_version = "0.1.0",
                       .health_path = "/",
                       .working_dir = std::nullopt,
                       .port = port};
  }
  // On failure this records a non-fatal test failure and hands back 0, so the calling test still
  // runs to its end.
  static std::uint16_t free_port() {
    auto port = allocate_free_port();
    EXPECT_TRUE(port.ok());
    return port.ok() ? *port : 0;
  }
};

// With FAKE_MEMBER_GRANDCHILD set, the member starts a second process; the test checks that both
// share one process group and that shutdown ends both.
TEST_F(RuntimeStart, MemberThatObeysTermIsStoppedWithItsWholeGroup) {
  const auto port = free_port();
  auto handle = RuntimeManager::start(run_dir, engine_spec(port, {{"FAKE_MEMBER_GRANDCHILD", "1"}}));
  ASSERT_TRUE(handle.ok()) << handle.error().display();
  EXPECT_EQ(handle->base_url, "http://127.0.0.1:" + std::to_string(port));
  EXPECT_EQ(handle->health_path, "/");
  EXPECT_EQ(handle->lockfile, run_dir / "runtime.lock");
  EXPECT_EQ(handle->port, port);

  auto starts = wait_for_starts(report, 1);
  ASSERT_EQ(starts.size(), 1u);
  const auto pid = starts[0]["pid"].get<std::uint32_t>();
  const auto grandchild = starts[0]["grandchild"].get<std::uint32_t>();
  EXPECT_EQ(pid, handle->pid);
  // The leader's pgid equals its pid, so signalling the group by that pid reaches every process
  // that stays in the group.
  EXPECT_EQ(starts[0]["pgid"].get<std::uint32_t>(), pid) << "the member leads its own process group";
  EXPECT_EQ(static_cast<std::uint32_t>(::getpgid(static_cast<pid_t>(grandchild))), pid);
  // Waiting for the port to be bound ensures the member is fully up before is_alive and shutdown
  // are checked.
  ASSERT_TRUE(eventually([&] { return listening(port); }));
  EXPECT_TRUE(handle->is_alive());

  // The time is only recorded as a test property, never asserted, so slow machines do not fail
  // here.
  const auto t0 = std::chrono::steady_clock::now();
  handle->shutdown();
  RecordProperty(
      "shutdown_ms",
      std::to_string(
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count()));
  // Checked at once, not with eventually: shutdown returns only after the leader has ended.
  EXPECT_TRUE(gone(pid));
  // The grandchild is not our child, so its end is reaped elsewhere and may come a little later;
  // hence eventually.
  EXPECT_TRUE(eventually([&] { return gone(grandchild); }));
  EXPECT_FALSE(fs::exists(run_dir / "runtime.lock"));
  EXPECT_FALSE(handle->has_child());
  // Empty here but not in the next test: only a process set to ignore TERM shows up in
  // term_events.
  EXPECT_TRUE(term_events(report).empty());
  handle->shutdown();  // a second call only tries the lock file again
}

// Both the member and its grandchild ignore TERM, so shutdown must fall back to KILL for the whole
// group.
TEST_F(RuntimeStart, MemberThatIgnoresTermIsKilledWithItsWholeGroup) {
  const auto port = free_port();
  auto handle = RuntimeManager::start(
      run_dir, engine_spec(port, {{"FAKE_MEMBER_GRANDCHILD", "1"}, {"FAKE_MEMBER_IGNORE_TERM", "engine"}}));
  ASSERT_TRUE(handle.ok()) << handle.error().display();
  auto starts = wait_for_starts(report, 1);
  ASSERT_EQ(starts.size(), 1u);
  const auto pid = starts[0]["pid"].get<std::uint32_t>();
  const auto grandchild = starts[0]["grandchild"].get<std::uint32_t>();

  const auto t0 = std::chrono::steady_clock::now();
  handle->shutdown();
  RecordProperty(
      "shutdown_ms",
      std::to_string(
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count()));
  // Both got TERM, both ignored it, and both are gone: KILL went to the whole group.
  auto terms = term_events(report);
  // The leader reported the TERM it ignored.
  EXPECT_NE(std::find(terms.begin(), terms.end(), pid), terms.end());
  // The grandchild reported it too, so TERM was sent to the group and not just to the leader.
  EXPECT_NE(std::find(terms.begin(), terms.end(), grandchild), terms.end());
  EXPECT_TRUE(gone(pid));
  EXPECT_TRUE(eventually([&] { return gone(grandchild); }));
  EXPECT_FALSE(fs::exists(run_dir / "runtime.lock"));
}

// Checks the exact lock file contents and the environment the member receives: inherited,
// overridden and generated variables.
TEST_F(RuntimeStart, LockFileAndEnvironment) {
  ::setenv("TF_TEST_INHERITED", "from-parent", 1);
  ::setenv("TF_TEST_OVERRIDDEN", "parent", 1);
  const auto port = free_port();
  auto spec = engine_spec(
      port,
      {{"TF_TEST_OVERRIDDEN", "first"}, {"TF_TEST_OVERRIDDEN", "second"}, {"TARNKIT_RUNTIME_INSTANCE_ID", "not-this"}});
  auto handle = RuntimeManager::start(run_dir, spec);
  ASSERT_TRUE(handle.ok()) << handle.error().display();
  auto starts = wait_for_starts(report, 1);
  ASSERT_EQ(starts.size(), 1u);

  const std::string text = read_file(run_dir / "runtime.lock");
  auto record = RuntimeLockfile::from_json(text);
  ASSERT_TRUE(record.ok()) << text;
  // The file text equals re-serialising what it parses to, so it was written by to_json and
  // nothing else.
  EXPECT_EQ(text, record->to_json());
  // The file ends right at the closing brace, with no trailing newline.
  EXPECT_EQ(text.back(), '}');
  EXPECT_EQ(record->pid, handle->pid);
  EXPECT_EQ(record->port, port);
  EXPECT_EQ(record->binary_path, fx.engine().string());
  EXPECT_EQ(record->app_version, "0.1.0");
  // UTC time with exactly three digits of milliseconds and a trailing Z.
  EXPECT_TRUE(std::regex_match(record->started_at, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)")))
      << record->started_at;
  // The layout of a version 4 UUID: a 4 in the version position and 8, 9, a or b in the variant
  // position.
  EXPECT_TRUE(std::regex_match(record->runtime_instance_id,
                               std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));

  const auto& env = starts[0]["env"];
  EXPECT_EQ(env["TARNKIT_RUNTIME_INSTANCE_ID"], record->runtime_instance_id);
  EXPECT_EQ(env["TF_TEST_INHERITED"], "from-parent");
  EXPECT_EQ(env["TF_TEST_OVERRIDDEN"], "second");
  EXPECT_EQ(starts[0]["argv"], tf::json::Value::array({fx.engine().string(), std::to_string(port)}));
  // With working_dir unset, the member inherits the test's current folder.
  EXPECT_EQ(starts[0]["cwd"], fs::current_path().string());

  // A second start in the same run directory stops the first (it is provably that runtime).
  auto second = RuntimeManager::start(run_dir, engine_spec(free_port()));
  ASSERT_TRUE(second.ok());
  // The first handle sees its member end, because the second start sent TERM to the process its
  // lock recorded.
  EXPECT_TRUE(eventually([&] { return !handle->is_alive(); }));
  // The lock now records the second runtime only.
  EXPECT_EQ(RuntimeLockfile::read(run_dir / "runtime.lock")->pid, second->pid);
}

TEST_F(RuntimeStart, WorkingFolderWhenGiven) {
  auto spec = engine_spec(free_port());
  // The member's cwd is taken from the spec rather than inherited.
  spec.working_dir = work.path();
  auto handle = RuntimeManager::start(run_dir, spec);
  ASSERT_TRUE(handle.ok());
  auto starts = wait_for_starts(report, 1);
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0]["cwd"], work.path().string());
}

// The leader exits by itself after 200 ms; the handle must notice this, reap it, and still signal
// the group it left.
TEST_F(RuntimeStart, LeaderThatEndsByItselfIsSeenAndItsGroupSignalled) {
  auto handle = RuntimeManager::start(
      run_dir, engine_spec(free_port(), {{"FAKE_MEMBER_GRANDCHILD", "1"}, {"FAKE_MEMBER_CRASH_AFTER_MS", "200"}}));
  ASSERT_TRUE(handle.ok());
  auto starts = wait_for_starts(report, 1);
  ASSERT_EQ(starts.size(), 1u);
  const auto grandchild = starts[0]["grandchild"].get<std::uint32_t>();

  ASSERT_TRUE(eventually([&] { return !handle->is_alive(); }));
  // Noticing the end through is_alive already reaped the child.
  EXPECT_FALSE(handle->has_child());
  EXPECT_TRUE(eventually([&] { return gone(grandchild); })) << "the crashed member's group was not signalled";
  EXPECT_FALSE(handle->is_alive());  // from now on from pid_alive of the kept pid
  // A crash alone leaves the lock file in place; only shutdown removes it.
  EXPECT_TRUE(fs::exists(run_dir / "runtime.lock"));
  handle->shutdown();
  EXPECT_FALSE(fs::exists(run_dir / "runtime.lock"));
}

// The handle tells before_reap the pid just before it reaps the child, whichever way the child
// goes: seen to end by itself, or shut down. At that call the pid still names our child (a record
// of it cleared there can never name a stranger); once, and not again for a second look.
TEST_F(RuntimeStart, BeforeReapIsToldWhileThePidIsStillOurChild) {
  // run_dir is shared by both passes; the first pass's shutdown removes its lock, so the second
  // starts clean.
  for (const bool crashes : {true, false}) {
    SCOPED_TRACE(crashes ? "seen to end by itself" : "shut down");
    // Kept behind a shared_ptr so that the callback copied into the spec and handle and this test
    // body see the same counts.
    struct Told {
      std::uint32_t pid = 0;
      int calls = 0;
      bool still_our_child = false;
    };
    auto told = std::make_shared<Told>();
    Env env;
    if (crashes) env.emplace_back("FAKE_MEMBER_CRASH_AFTER_MS", "200");
    RuntimeSpec spec = engine_spec(free_port(), env);
    // waitid with WNOWAIT leaves the child unreaped, and WNOHANG returns 0 even while it runs; it
    // fails only once the pid is no longer an unreaped child of ours.
    spec.before_reap = [told](std::uint32_t pid) {
      siginfo_t info{};
      told->pid = pid;
      ++told->calls;
      told->still_our_child = ::waitid(P_PID, pid, &info, WEXITED | WNOHANG | WNOWAIT) == 0;
    };
    auto handle = RuntimeManager::start(run_dir, spec);
    ASSERT_TRUE(handle.ok()) << handle.error().display();
    if (crashes) {
      ASSERT_TRUE(eventually([&] { return !handle->is_alive(); }));
      EXPECT_FALSE(handle->is_alive());
    }
    handle->shutdown();
    handle->shutdown();
    EXPECT_EQ(told->calls, 1);
    EXPECT_EQ(told->pid, handle->pid);
    EXPECT_TRUE(told->still_our_child);
  }
}

// Leaving the scope destroys the handle, which must shut the runtime down; the moved-from handle
// left inside started must do nothing.
TEST_F(RuntimeStart, DestroyingAHandleStopsItAndMovingDoesNot) {
  std::uint32_t pid = 0;
  {
    auto started = RuntimeManager::start(run_dir, engine_spec(free_port()));
    ASSERT_TRUE(started.ok());
    std::vector<std::optional<RuntimeHandle>> slots(1);
    // The handle is moved into a slot, so the only live handle is the one in the vector.
    slots[0].emplace(std::move(started).value());  // the moved-from handle ends here without effect
    pid = slots[0]->pid;
    EXPECT_TRUE(slots[0]->is_alive());
    EXPECT_TRUE(fs::exists(run_dir / "runtime.lock"));
  }
  // Destroying the slot ended the member and removed its lock.
  EXPECT_TRUE(gone(pid));
  EXPECT_FALSE(fs::exists(run_dir / "runtime.lock"));
}

TEST_F(RuntimeStart, Failures) {
  auto missing = engine_spec(free_port());
  // A missing binary fails at spawn and returns the OS error ENOENT.
  missing.binary = work.path() / "no-such-binary";
  auto r1 = RuntimeManager::start(run_dir, missing);
  ASSERT_FALSE(r1.ok());
  EXPECT_EQ(r1.error().display(), "No such file or directory (os error 2)");
  // The spawn failed, so no lock file is left behind.
  EXPECT_FALSE(fs::exists(run_dir / "runtime.lock"));

  std::ofstream(work.path() / "file") << "x";
  // A run directory under a regular file cannot be created, so start fails with ENOTDIR.
  auto r2 = RuntimeManager::start(work.path() / "file" / "run", engine_spec(free_port()));
  ASSERT_FALSE(r2.ok());
  EXPECT_EQ(r2.error().display(), "Not a directory (os error 20)");

  // The lock file cannot be written: the error comes back and the spawned child does not live on.
  fs::create_directories(run_dir / "runtime.lock.tmp" / "x");
  // The lock is written through runtime.lock.tmp, and a non-empty directory at that path makes the
  // write fail with EISDIR.
  auto r3 = RuntimeManager::start(run_dir, engine_spec(free_port()));
  ASSERT_FALSE(r3.ok());
  EXPECT_EQ(r3.error().display(), "Is a directory (os error 21)");
  // Whatever start spawned before the lock write failed is not left running.
  EXPECT_TRUE(processes_running(fx.engine()).empty());
  EXPECT_FALSE(fs::exists(run_dir / "runtime.lock"));
}

// What an old "runtime.lock" makes start do: only a process proven to be the recorded runtime
// gets TERM; anything else, and values that are not another process's pid, get nothing.
TEST_F(RuntimeStart, StaleLockTable) {
  // none means no old process; runtime is a real member carrying the instance id; other_program is
  // sleep showing the engine path as argv0; invalid means pid values that do not name another
  // process.
  enum class Old { none, runtime, other_program, invalid };
  struct Case {
    const char* name;
    Old old;
    // Builds the old lock's text from the old process's pid and instance id.
    std::function<std::string(std::uint32_t pid, const std::string& id)> lock_text;
    // Whether start is expected to send the old process TERM.
    bool signalled;
  };
  const std::string engine = fx.engine().string();
  // A well-formed lock with port 1; only the pid, binary path and id vary between cases.
  auto record = [](std::uint32_t pid, std::string binary, std::string id) {
    return RuntimeLockfile{pid, 1, std::move(binary), "0.1.0", "2026-01-01T00:00:00.000Z", std::move(id)}.to_json();
  };
  // The rest of a lock for hand-written pid values, which lets the invalid cases put any number in
  // the pid field.
  const std::string raw_tail = R"(, "port": 1, "binary_path": "/x", "app_version": "0.1.0",
      "started_at": "t", "runtime_instance_id": "i"})";
  const Case cases[] = {
      {"no lock file", Old::none, nullptr, false},
      {"our runtime, known by its executable", Old::runtime,
       [&](std::uint32_t pid, const std::string&) { return record(pid, engine, ""); }, true},
      {"our runtime, known by its instance id", Old::runtime,
       [&](std::uint32_t pid, const std::string& id) { return record(pid, "/elsewhere/tf-engine", id); }, true},
      {"our runtime, but the file records neither path nor id", Old::runtime,
       [&](std::uint32_t pid, const std::string&) { return record(pid, "", ""); }, false},
      {"a live process with another identity", Old::runtime,
       [&](std::uint32_t pid, const std::string&) { return record(pid, "/other/bin", tf::uuid_v4()); }, false},
      {"an unrelated program whose command line names the binary (a reused pid)", Old::other_program,
       [&](std::uint32_t pid, const std::string&) { return record(pid, engine, tf::uuid_v4()); }, false},
      {"pid 0", Old::invalid, [&](std::uint32_t, const std::string&) { return "{\"pid\": 0" + raw_tail; }, false},
      {"pid 1", Old::invalid, [&](std::uint32_t, const std::string&) { return "{\"pid\": 1" + raw_tail; }, false},
      {"pid 4294967295", Old::invalid,
       [&](std::uint32_t, const std::string&) { return "{\"pid\": 4294967295" + raw_tail; }, false},
      {"our own pid", Old::invalid,
       [&](std::uint32_t, const std::string&) {
         // The test process's own pid and executable: start must never signal its caller.
         return record(static_cast<std::uint32_t>(::getpid()), "/proc/self/exe", "");
       },
       false},
      {"not JSON", Old::invalid, [&](std::uint32_t, const std::string&) { return std::string("garbage"); }, false},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The case's index into cases gives each case its own directory.
    const fs::path dir = work.path() / "table" / std::to_string(&c - cases);
    fs::create_directories(dir);
    std::optional<tf::platform::Child> old;
    const std::string id = tf::uuid_v4();
    if (c.old == Old::runtime || c.old == Old::other_program) {
      tf::platform::SpawnOptions options;
      if (c.old == Old::runtime) {
        options.program = fx.engine();
        options.args = {"1"};
        // The old member carries the id in the instance id variable, so the case that records a
        // different path can still be matched by id.
        options.env = {{"FAKE_MEMBER_NO_LISTEN", "1"},
                       {"FAKE_MEMBER_REPORT", (dir / "old-report").string()},
                       {kInstanceIdVariable, id}};
      } else {
        options.program = "/bin/sleep";
        // ps then shows the engine path as this process's command, though it runs sleep.
        options.arg0 = engine;  // "ps" shows the engine's path as its command
        options.args = {"1000"};
      }
      options.new_process_group = true;
      auto spawned = tf::platform::spawn(options);
      ASSERT_TRUE(spawned.ok());
      old = std::move(spawned).value();
      // Wait until the old process runs its own code: a process still inside exec shows its new
      // executable before its environment is readable.
      if (c.old == Old::runtime) {
        ASSERT_EQ(wait_for_starts(dir / "old-report", 1).size(), 1u);
      } else {
        ASSERT_TRUE(eventually([&] { return tf::platform::process_executable(old->pid()).has_value(); }));
      }
    }
    if (c.lock_text) {
      // With no old process the pid passed is 0; the invalid cases ignore it anyway.
      std::ofstream(dir / "runtime.lock") << c.lock_text(old ? static_cast<std::uint32_t>(old->pid()) : 0, id);
    }

    auto handle = RuntimeManager::start(dir, engine_spec(free_port()));
    ASSERT_TRUE(handle.ok()) << handle.error().display();
    // In every case, including "not JSON", start replaces the old lock with its own.
    auto written = RuntimeLockfile::read(dir / "runtime.lock");
    ASSERT_TRUE(written.has_value());
    EXPECT_EQ(written->pid, handle->pid);

    if (old) {
      // The first fatal signal decides how a process ends: TERM from start, or our KILL.
      if (!c.signalled) (void)old->kill();
      std::optional<tf::platform::ExitStatus> status;
      ASSERT_TRUE(eventually([&] {
        auto r = old->try_wait();
        if (r.ok() && r->has_value()) status = **r;
        return status.has_value();
      })) << "the old process did not end";
      ASSERT_TRUE(status->signaled());
      // TERM proves start signalled the old process; KILL proves it did not.
      EXPECT_EQ(status->signal(), c.signalled ? SIGTERM : SIGKILL);
    }
    handle->shutdown();
  }
}

TEST(FreePort, IsALoopbackPortThatCanBeBound) {
  auto port = allocate_free_port();
  ASSERT_TRUE(port.ok()) << port.error().display();
  // 0 would mean no port was actually assigned.
  EXPECT_NE(*port, 0);
}

}  // namespace
}  // namespace tarn_runtime_manager
