// A tool run as a bounded run never outlives what ran it: the exit's end of the runs stops every
// tool under way with its whole group (SIGTERM, and SIGKILL past the grace for a tool that ignores
// it) and starts no tool after it; the exit's finish kills what is left of every group before the
// process ends; and the tool ends when the process that ran it is killed. (That the bound kills a
// hanging tool's group is shown with the install guard's platform tests.)
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tf/platform/bounded_run.hpp"
#include "tf/testing/child.hpp"
#include "tf/testing/files.hpp"
#include "tf/testing/temp_dir.hpp"
#include "tf/testing/wait.hpp"

namespace tf::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tf::testing::eventually;
using tf::testing::process_ended;
using tf::testing::read_file;

std::optional<pid_t> pid_in(const fs::path& file) {
  const std::string text = read_file(file);
  if (text.empty()) return std::nullopt;
  return static_cast<pid_t>(std::stoi(text));
}

// Writes `text` to `file` whole (through a rename), as a line of shell.
std::string record(const std::string& text, const fs::path& file) {
  return "echo " + text + " > '" + file.string() + ".tmp' && mv '" + file.string() + ".tmp' '" + file.string() + "'\n";
}

// A tool that never ends: it starts a child in its group, says "started", records both pids (its
// own last: once it is there, so is the word in the run's pipe) and waits for the child.
SpawnOptions hanging_tool(const fs::path& folder, const std::string& prelude) {
  SpawnOptions options;
  options.program = "/bin/sh";
  options.args = {"-c", prelude + "/bin/sleep 1000 &\necho started\n" + record("$!", folder / "child") +
                            record("$$", folder / "leader") + "wait\n"};
  return options;
}

struct EndCase {
  const char* name;
  std::string prelude;
  bool ends_on_term;  // whether SIGTERM ends it (else the kill past the grace does)
};

TEST(ToolRuns, TheExitEndsEveryRunUnderWayWithItsWholeGroupAndStartsNoMore) {
  const std::vector<EndCase> cases = {
      {"obeys SIGTERM", "", true},
      {"ignores SIGTERM", "trap '' TERM\n", false},
  };
  tf::testing::TempDir dir;
  ToolRuns runs;
  struct Running {
    fs::path folder;
    std::optional<Result<BoundedRun, IoError>> result;
    std::atomic<bool> done{false};
    std::thread thread;
  };
  std::vector<std::unique_ptr<Running>> running;
  for (const auto& c : cases) {
    auto r = std::make_unique<Running>();
    r->folder = dir.path() / c.name;
    fs::create_directories(r->folder);
    r->thread = std::thread([&runs, r = r.get(), options = hanging_tool(r->folder, c.prelude)] {
      r->result.emplace(run_bounded(options, std::chrono::minutes(10), runs));
      r->done = true;
    });
    running.push_back(std::move(r));
  }
  for (const auto& r : running) {
    ASSERT_TRUE(eventually([&] { return fs::exists(r->folder / "leader"); })) << r->folder;
  }
  EXPECT_EQ(runs.groups().size(), cases.size());

  runs.end();
  // A generous bound that fails only on a hang (the grace is a second); past it the groups are
  // killed here so that the runs return.
  const bool all_returned = eventually([&] {
    for (const auto& r : running) {
      if (!r->done) return false;
    }
    return true;
  });
  if (!all_returned) {
    for (pid_t pgid : runs.groups()) ::kill(-pgid, SIGKILL);
  }
  for (auto& r : running) r->thread.join();
  ASSERT_TRUE(all_returned) << "a run went on after the end";

  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    const auto& r = *running[i];
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(r.result->ok()) << r.result->error().display();
    const BoundedRun& run = r.result->value();
    EXPECT_EQ(run.output, "started\n");
    EXPECT_EQ(run.in_time, c.ends_on_term);
    if (c.ends_on_term) {
      ASSERT_TRUE(run.status);
      EXPECT_TRUE(run.status->signaled() && run.status->signal() == SIGTERM) << run.status->raw;
    }
    for (const char* which : {"leader", "child"}) {
      const auto pid = pid_in(r.folder / which);
      ASSERT_TRUE(pid) << which;
      EXPECT_TRUE(eventually([&] { return process_ended(*pid); })) << which << " " << *pid << " outlived the end";
    }
  }
  EXPECT_TRUE(runs.groups().empty());

  // After the end a run is refused and its tool never starts.
  const fs::path late = dir.path() / "late";
  fs::create_directories(late);
  auto refused = run_bounded(hanging_tool(late, ""), std::chrono::minutes(10), runs);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), IoError::from_errno(ECANCELED));
  EXPECT_FALSE(fs::exists(late / "leader"));
  EXPECT_FALSE(fs::exists(late / "child"));
}

// A tool that SIGTERM ends, and one that ignores it: the shell lines run before the tool's own.
const struct {
  const char* name;
  const char* prelude;
} kToolsOnSigterm[] = {{"obeys SIGTERM", ""}, {"ignores SIGTERM", "trap '' TERM\n"}};

// The harness runs the tool from a thread of its own and is killed: the tool gets the
// parent-death signal and ends, whether SIGTERM would end it or not (SIGKILL is what it gets).
TEST(BoundedRun, TheToolEndsWhenTheProcessRunningItIsKilled) {
  for (const auto& c : kToolsOnSigterm) {
    SCOPED_TRACE(c.name);
    tf::testing::TempDir dir;
    const fs::path leader = dir.path() / "leader";
    SpawnOptions harness;
    harness.program = TF_BOUNDED_RUN_HARNESS_PATH;
    harness.args = {"/bin/sh", "-c", c.prelude + record("$$", leader) + "exec /bin/sleep 1000\n"};
    auto running = spawn(harness);
    ASSERT_TRUE(running.ok()) << running.error().display();
    std::optional<pid_t> tool;
    ASSERT_TRUE(eventually([&] { return (tool = pid_in(leader)).has_value(); }));
    ASSERT_FALSE(process_ended(*tool));
    ASSERT_TRUE(running->kill().ok());
    ASSERT_TRUE(running->wait().ok());
    EXPECT_TRUE(eventually([&] { return process_ended(*tool); })) << "the tool outlived the process that ran it";
    if (!process_ended(*tool)) ::kill(*tool, SIGKILL);
  }
}

// Runs the harness with `mode` (its exit's cue) over a hanging tool of `dir`, and waits for it to
// end by that exit, status 0.
void exit_the_harness(const fs::path& dir, const std::string& prelude, std::vector<std::string> mode) {
  const SpawnOptions tool = hanging_tool(dir, prelude);
  SpawnOptions harness;
  harness.program = TF_BOUNDED_RUN_HARNESS_PATH;
  harness.args = std::move(mode);
  harness.args.push_back(tool.program.string());
  harness.args.insert(harness.args.end(), tool.args.begin(), tool.args.end());
  auto running = spawn(harness);
  ASSERT_TRUE(running.ok()) << running.error().display();
  auto status = running->wait();
  ASSERT_TRUE(status.ok()) << status.error().display();
  EXPECT_TRUE(status->success()) << status->raw;
}

// The application's exit ends the runs and finishes them, then the process ends while the run's
// thread still waits for its tool: a tool that ignores SIGTERM, and the child it started in its
// group (which no parent-death signal reaches), are killed by the exit itself, whether the tool
// ignores SIGTERM or not.
TEST(ToolRuns, TheExitKillsWhatIsLeftOfEveryGroupBeforeTheProcessEnds) {
  for (const auto& c : kToolsOnSigterm) {
    SCOPED_TRACE(c.name);
    tf::testing::TempDir dir;
    ASSERT_NO_FATAL_FAILURE(exit_the_harness(dir.path(), c.prelude, {"--exit-when", (dir.path() / "leader").string()}));
    for (const char* which : {"leader", "child"}) {
      const auto pid = pid_in(dir.path() / which);
      ASSERT_TRUE(pid) << which;
      EXPECT_TRUE(eventually([&] { return process_ended(*pid); })) << which << " " << *pid << " outlived the exit";
      if (!process_ended(*pid)) ::kill(*pid, SIGKILL);
    }
  }
}

// The exit comes while a run's tool has been forked and its group is not yet recorded (the run's
// thread slow there, as on a crowded machine): the exit runs on that thread, from the seam just
// before the record, and the process ends. Nothing of the tool outlives it, though a group not yet
// recorded is one that neither the exit's end nor its finish can reach, and the tool's child gets
// no parent-death signal: the tool runs nothing before its group is recorded. (Were the tool
// already running there, the harness would let it start its child before the exit.)
TEST(ToolRuns, TheExitLeavesNothingOfAToolForkedButNotYetRecorded) {
  for (const auto& c : kToolsOnSigterm) {
    SCOPED_TRACE(c.name);
    tf::testing::TempDir dir;
    ASSERT_NO_FATAL_FAILURE(exit_the_harness(dir.path(), c.prelude, {"--exit-before-record", dir.path().string()}));
    const auto forked = pid_in(dir.path() / "forked");
    ASSERT_TRUE(forked) << "the exit did not come before the record";
    for (const char* which : {"forked", "leader", "child"}) {
      const auto pid = pid_in(dir.path() / which);
      if (!pid) continue;  // the tool never ran so far
      EXPECT_TRUE(eventually([&] { return process_ended(*pid); })) << which << " " << *pid << " outlived the exit";
      if (!process_ended(*pid)) ::kill(*pid, SIGKILL);
    }
    // Its group unrecorded when the runs ended, the tool never ran at all.
    EXPECT_FALSE(fs::exists(dir.path() / "leader")) << "the tool ran";
  }
}

}  // namespace
}  // namespace tf::platform
