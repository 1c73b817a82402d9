// Which processes the startup reaper stops, decided over parsed process tables, and what it does
// with them (through a scripted system).
#include <gtest/gtest.h>
#include <signal.h>

#include <map>
#include <utility>

#include "bundle_fixture.hpp"
#include "tarn_runtime_manager/process_table.hpp"

namespace tarn_runtime_manager {
namespace {
namespace fs = std::filesystem;

// Every selection case runs against this bundle root. The "app2" case shows that a path sharing
// only its text prefix with the root is not inside it.
const fs::path kBundle = "/B/tallowFinch.app";
// These are the resolved executables of the application and of two bundled programs. Cases pair
// them with command lines, so both the command and the executable point into the bundle.
const std::string kApp = "/B/tallowFinch.app/Contents/MacOS/tallowfinch";
const std::string kEngine = "/B/tallowFinch.app/Contents/Resources/tf-engine/tf-engine";
const std::string kOllama = "/B/tallowFinch.app/Contents/Resources/ollama-runtime/ollama";
// This is the reaper's own pid. select() passes it and ScriptedSystem::own_pid returns it, so pid
// 900 is never chosen, as the "never our own pid" case and the first case expect.
constexpr std::uint32_t kOwn = 900;

// One scenario: a ps table, the executable each pid resolves to, and the pids expected, in table
// order. A pid absent from executables resolves to nothing, and the "cannot see" case expects that
// to keep the process out.
struct Case {
  const char* name;
  const char* table;  // as "ps -axo pid=,ppid=,pgid=,stat=,command=" prints it
  std::map<std::uint32_t, std::string> executables;
  std::vector<std::uint32_t> expected;
};

// Parses the case's table and runs the selection over the fixed bundle and own pid. The lookup
// answers only from the case's executables map, so no real process is consulted.
std::vector<std::uint32_t> select(const Case& c) {
  return select_stale_bundle_processes(parse_process_table(c.table), kBundle, kOwn,
                                       [&](std::uint32_t pid) -> std::optional<fs::path> {
                                         auto it = c.executables.find(pid);
                                         if (it == c.executables.end()) return std::nullopt;
                                         return fs::path(it->second);
                                       });
}

TEST(ReaperSelection, Table) {
  // Per the cases, a process is picked when its command's first word and its resolved executable
  // both lie under the bundle (after ".." is collapsed), it is not a program in Contents/MacOS,
  // and its group is orphaned. A group is kept when its leader is a live application or a live
  // child of one. A missing or zombie leader orphans the group, even under a running copy.
  const Case cases[] = {
      {"leftover member and its grandchild, re-parented to 1",
       "1 0 1 S /sbin/init\n"
       "900 1 900 S /B/tallowFinch.app/Contents/MacOS/tallowfinch\n"
       "200 1 200 S /B/tallowFinch.app/Contents/Resources/tf-engine/tf-engine scheduler\n"
       "201 200 200 S /B/tallowFinch.app/Contents/Resources/tf-engine/tf-engine scheduler\n",
       {{900, kApp}, {200, kEngine}, {201, kEngine}},
       {200, 201}},
      {"leftover member re-parented to a per-user subreaper",
       "50 1 50 Ss /usr/lib/systemd/systemd --user\n"
       "300 50 300 S /B/tallowFinch.app/Contents/Resources/ollama-runtime/ollama serve\n",
       {{50, "/usr/lib/systemd/systemd"}, {300, kOllama}},
       {300}},
      {"members of a running copy are left alone, and so is the copy",
       "400 1 400 S /B/tallowFinch.app/Contents/MacOS/tallowfinch\n"
       "401 400 401 S /B/tallowFinch.app/Contents/Resources/tf-engine/tf-engine node\n"
       "402 401 401 S /B/tallowFinch.app/Contents/Resources/tf-engine/tf-engine node\n",
       {{400, kApp}, {401, kEngine}, {402, kEngine}},
       {}},
      {"a group led by the main executable with parent 1 is not orphaned",
       "410 1 410 S /B/tallowFinch.app/Contents/MacOS/tallowfinch\n"
       "411 410 410 S /B/tallowFinch.app/Contents/Resources/helper\n",
       {{410, kApp}, {411, "/B/tallowFinch.app/Contents/Resources/helper"}},
       {}},
      {"the leader is gone",
       "500 1 499 S /B/tallowFinch.app/Contents/Resources/tf-engine/tf-engine 8901\n",
       {{500, kEngine}},
       {500}},
      {"the leader is a zombie, even under a running copy",
       "600 1 600 S /B/tallowFinch.app/Contents/MacOS/tallowfinch\n"
       "601 600 601 Z [tf-engine] <defunct>\n"
       "602 1 601 S /B/tallowFinch.app/Contents/Resources/tf-engine/tf-engine node\n",
       {{600, kApp}, {602, kEngine}},
       {602}},
      {"the leader's parent is a zombie copy of the application",
       "610 1 610 Z [tallowfinch] <defunct>\n"
       "611 610 611 S /B/tallowFinch.app/Contents/Resources/tf-engine/tf-engine node\n",
       {{611, kEngine}},
       {611}},
      {"the leader's parent is another bundle program, not the application",
       "620 1 620 S /B/tallowFinch.app/Contents/Resources/tf-engine/tf-engine 8901\n"
       "621 620 621 S /B/tallowFinch.app/Contents/Resources/ollama-runtime/ollama serve\n",
       {{620, kEngine}, {621, kOllama}},
       {620, 621}},
      {"never our own pid",
       "900 1 900 S /B/tallowFinch.app/Contents/Resources/tf-engine/tf-engine node\n",
       {{900, kEngine}},
       {}},
      {"a command that names the bundle but runs another executable (a reused pid)",
       "700 1 700 S /B/tallowFinch.app/Contents/Resources/tf-engine/tf-engine node\n",
       {{700, "/usr/bin/python3"}},
       {}},
      {"an executable we cannot see",
       "701 1 701 S /B/tallowFinch.app/Contents/Resources/tf-engine/tf-engine node\n",
       {},
       {}},
      {"the executable lies in the bundle but the command's first word does not",
       "702 1 702 S tf-engine node\n",
       {{702, kEngine}},
       {}},
      {"other programs in Contents/MacOS count as the application",
       "710 1 710 S /B/tallowFinch.app/Contents/MacOS/helper\n",
       {{710, "/B/tallowFinch.app/Contents/MacOS/helper"}},
       {}},
      {"a command through MacOS/.. into Resources is a member, not the application",
       "720 1 720 S /B/tallowFinch.app/Contents/MacOS/../Resources/tf-engine/tf-engine node\n",
       {{720, kEngine}},
       {720}},
      {"a bundle named with an extra character is another bundle",
       "730 1 730 S /B/tallowFinch.app2/Contents/Resources/tf-engine/tf-engine node\n",
       {{730, "/B/tallowFinch.app2/Contents/Resources/tf-engine/tf-engine"}},
       {}},
      {"an unrelated process", "740 1 740 S /usr/bin/sleep 100\n", {{740, "/usr/bin/sleep"}}, {}},
      {"order follows the table",
       "802 1 802 S /B/tallowFinch.app/Contents/Resources/tf-engine/tf-engine node\n"
       "801 1 801 S /B/tallowFinch.app/Contents/Resources/tf-engine/tf-engine 8901\n",
       {{801, kEngine}, {802, kEngine}},
       {802, 801}},
  };
  // EXPECT rather than ASSERT lets every case run, and the streamed name labels the scenario that
  // failed.
  for (const auto& c : cases) {
    EXPECT_EQ(select(c), c.expected) << c.name;
  }
}

// A scripted system: a table, executables, which pids stay alive after TERM, and a record of
// everything the reaper did.
class ScriptedSystem : public ProcessSystem {
 public:
  // The table is parsed afresh on each process_table() call. Each call logs "ps", so tests can see
  // whether and when the table was read.
  std::string table;
  // This map doubles as the liveness record: alive() is membership here, and signal() erases a pid
  // once it would have died.
  std::map<std::uint32_t, fs::path> executables;
  // Pids that survive TERM. operator[] in signal() reads an absent pid as false, so by default a
  // TERM kills.
  std::map<std::uint32_t, bool> ignores_term;
  // Everything the reaper asked of the system, in call order; the run tests compare it whole.
  std::vector<std::string> calls;

  std::uint32_t own_pid() override { return kOwn; }
  std::vector<ProcessRow> process_table() override {
    calls.push_back("ps");
    return parse_process_table(table);
  }
  std::optional<fs::path> executable(std::uint32_t pid) override {
    auto it = executables.find(pid);
    if (it == executables.end()) return std::nullopt;
    return it->second;
  }
  bool alive(std::uint32_t pid) override { return executables.count(pid) != 0; }
  void signal(std::uint32_t pid, int sig) override {
    // Records "TERM n", "KILL n", or "? n" for any other signal.
    calls.push_back((sig == SIGTERM ? "TERM " : sig == SIGKILL ? "KILL " : "? ") + std::to_string(pid));
    // KILL always ends the process; TERM ends it unless ignores_term marks the pid.
    if (sig == SIGKILL || !ignores_term[pid]) executables.erase(pid);
  }
  // Records the requested pause in milliseconds without waiting, so the tests run instantly.
  void sleep(std::chrono::milliseconds d) override { calls.push_back("sleep " + std::to_string(d.count())); }
};

// Trace: pids 10 and 11 run the bundle's engine in group 10 under pid 1, so both are chosen, while
// 12 is unrelated. Both get TERM, then one 400 ms pause. Only 11, which ignored TERM and is still
// alive, gets KILL. The returned list names both chosen pids, not only the killed one.
TEST(ReaperRun, TermPauseThenKillWhatStillRuns) {
  // The bundle must exist on disk. reaper_bundle gives nothing for a missing path, and the run
  // then stops before reading the table.
  tf::testing::TempDir dir("tf-reaper");
  const fs::path bundle = dir.path() / "tallowFinch.app";
  fs::create_directories(bundle);
  const std::string engine = (bundle / "Contents/Resources/tf-engine/tf-engine").string();

  ScriptedSystem system;
  system.table = "10 1 10 S " + engine + " node\n11 10 10 S " + engine + " node\n12 1 12 S /usr/bin/sleep 9\n";
  system.executables = {{10, engine}, {11, engine}, {12, "/usr/bin/sleep"}};
  system.ignores_term[11] = true;
  EXPECT_EQ(reap_stale_bundle_processes(bundle.string(), system), (std::vector<std::uint32_t>{10, 11}));
  EXPECT_EQ(system.calls, (std::vector<std::string>{"ps", "TERM 10", "TERM 11", "sleep 400", "KILL 11"}));
}

// With no pid chosen, the reaper reads the table once and neither signals nor pauses.
TEST(ReaperRun, NothingSelectedMeansNoPause) {
  tf::testing::TempDir dir("tf-reaper");
  const fs::path bundle = dir.path() / "tallowFinch.app";
  fs::create_directories(bundle);
  ScriptedSystem system;
  system.table = "12 1 12 S /usr/bin/sleep 9\n";
  system.executables = {{12, "/usr/bin/sleep"}};
  EXPECT_TRUE(reap_stale_bundle_processes(bundle.string(), system).empty());
  EXPECT_EQ(system.calls, (std::vector<std::string>{"ps"}));
}

// reaper_bundle resolves symlinks and ".." to a canonical path and judges that resolved path.
// "link" is accepted because its target is the .app folder, while "plain", an empty string and a
// missing bundle give nothing. A space in the name is allowed.
TEST(ReaperRun, ActsOnlyForAnExistingCanonicalAppBundle) {
  tf::testing::TempDir dir("tf-reaper");
  fs::create_directories(dir.path() / "tallowFinch.app");
  fs::create_directories(dir.path() / "plain");
  fs::create_directories(dir.path() / "with space.app");
  fs::create_symlink(dir.path() / "tallowFinch.app", dir.path() / "link");
  fs::create_symlink(dir.path() / "tallowFinch.app", dir.path() / "alias.app");

  struct Case {
    std::string bundle;
    std::optional<fs::path> expected;
  } cases[] = {
      {"", std::nullopt},
      {(dir.path() / "missing.app").string(), std::nullopt},
      {(dir.path() / "plain").string(), std::nullopt},
      {(dir.path() / "link").string(), dir.path() / "tallowFinch.app"},
      {(dir.path() / "alias.app").string(), dir.path() / "tallowFinch.app"},
      {(dir.path() / "plain/../tallowFinch.app").string(), dir.path() / "tallowFinch.app"},
      {(dir.path() / "with space.app").string(), dir.path() / "with space.app"},
  };
  for (const auto& c : cases) EXPECT_EQ(reaper_bundle(c.bundle), c.expected) << c.bundle;

  ScriptedSystem system;
  // A rejected bundle makes the run return empty before reading the process table, which the empty
  // calls log shows.
  EXPECT_TRUE(reap_stale_bundle_processes("", system).empty());
  EXPECT_TRUE(reap_stale_bundle_processes((dir.path() / "plain").string(), system).empty());
  EXPECT_TRUE(system.calls.empty()) << "ps must not run";
}

// This uses the same engine row that the TermPause test selects, but with a space in a folder
// above the bundle; here the run picks nothing.
TEST(ReaperRun, BundleWithASpaceSelectsNothing) {
  tf::testing::TempDir dir("tf-reaper");
  const fs::path bundle = dir.path() / "my apps" / "tallowFinch.app";
  fs::create_directories(bundle);
  const std::string engine = (bundle / "Contents/Resources/tf-engine/tf-engine").string();
  ScriptedSystem system;
  system.table = "10 1 10 S " + engine + " node\n";
  system.executables = {{10, engine}};
  EXPECT_TRUE(reap_stale_bundle_processes(bundle.string(), system).empty());
}

}  // namespace
}  // namespace tarn_runtime_manager
