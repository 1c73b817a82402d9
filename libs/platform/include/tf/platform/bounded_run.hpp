#pragma once
// The one way to run a tool to its end (a hardware tool, a file search, an unmount): with a time
// bound, and never outliving the application.
//
// - The tool leads a process group of its own; its standard output is captured, its standard input
//   and error go to /dev/null.
// - Its group is recorded (ToolRuns) between its fork and its exec, before it runs anything of its
//   own: a stop or the exit, whenever it comes, finds every tool that runs, and a tool forked as
//   the runs end never runs.
// - It gets SIGKILL when the thread that spawned it ends (its parent-death signal: a tool has
//   nothing to save). That thread is the one that runs it and waits for it until it has been
//   reaped, so it ends before the tool only when the process ends, however it ends (a crash,
//   SIGKILL): the tool then gets SIGKILL. A child the tool leaves behind does not get that signal,
//   and a set-user-ID tool loses it at its exec: only the exit's end of the runs (below) ends those.
// - When the bound passes the whole group is killed and the tool reaped.
// - A stop ends every run under way through its ToolRuns (end): each group gets SIGTERM at once,
//   and each run gives its tool up to ToolRuns::kEndGrace more before it kills the whole group.
//   From then on no run starts. The exit then waits out what is left of that grace and kills every
//   group still under way itself (finish), so that no tool outlives it even when the process ends
//   before a run's own kill.
// - When the tool has ended, what is left of its group is killed before the tool is reaped.

#include <signal.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tf/io_error.hpp"
#include "tf/platform/process.hpp"
#include "tf/result.hpp"
#include "tf/unique_fd.hpp"

namespace tf::platform {

struct BoundedRun {
  bool in_time = false;              // the child ended (and its output closed) within the bound
  std::optional<ExitStatus> status;  // present when in_time
  std::string output;                // what was read before the end or the bound
};

// The process groups of the runs under way, for a stop and the exit to end them. The process has
// one (ToolRuns::process()), which the start-up hands to the stop request; a test may make its own.
//
// The process's table is reached by the runs without being handed down, as the members' process
// groups are (stack/stop_request.hpp), because the forced stop needs it: past the stop's bound, or
// at a second signal, the signal watcher ends the process while the main thread, which built
// everything else, may be blocked for good, and every tool the process started must go with it
// whichever part of the program started it (a launch's hardware probe or reaper, a command's file
// search or unmount). The table is never destroyed, so that a run finishing on a pool thread during
// the exit still finds it.
class ToolRuns {
 public:
  // How long a tool has to end once a stop or the exit has asked (SIGTERM to its group) before its
  // whole group is killed.
  static constexpr std::chrono::milliseconds kEndGrace{1000};

  ToolRuns();
  ToolRuns(const ToolRuns&) = delete;
  ToolRuns& operator=(const ToolRuns&) = delete;

  // The process's own, used by run_bounded unless it is given another. Never destroyed.
  static ToolRuns& process();

  // From this call on no run starts; every group under way is sent `sig` (SIGTERM from a stop or
  // the exit, SIGKILL from a stop that ends the process at once), and every run wakes to give its
  // tool kEndGrace more before killing its group. Never waits: callable from any thread, the event
  // loop's included. Later calls send their signal to the groups still under way.
  void end(int sig = SIGTERM);
  bool ended() const { return ended_.load(); }

  // The exit's last word on the tools: ends the runs as end() does when nothing has yet, waits
  // until every group under way has been let go by its run, at most until kEndGrace has passed
  // since the first end, and sends SIGKILL to every group still under way. Waits at most
  // kEndGrace; a tool killed here may still be a zombie, or wedged in a driver, when it returns.
  void finish();

  // The groups under way, in the order they started (for tests and diagnostics).
  std::vector<pid_t> groups() const;

  // ---- for run_bounded ----
  // Records a forked tool's group; false (nothing recorded) once the runs have ended.
  bool enter(pid_t pgid);
  // Forgets the group; called before the tool is reaped, so that a recorded group id is never
  // another process's.
  void leave(pid_t pgid);
  // Readable once the runs have ended (stays readable); -1 when it could not be made, and a run
  // then notices the end at its next wake.
  int ended_fd() const { return wake_.get(); }

 private:
  mutable std::mutex mutex_;
  std::condition_variable left_;  // a group was let go
  std::vector<pid_t> groups_;
  std::atomic<bool> ended_{false};
  std::chrono::steady_clock::time_point ended_at_;  // the first end, once ended_
  UniqueFd wake_;
};

// Error: the child could not be started, or the runs have ended (ECANCELED; nothing was started).
Result<BoundedRun, IoError> run_bounded(SpawnOptions options, std::chrono::milliseconds bound,
                                        ToolRuns& runs = ToolRuns::process());

// For tests: called on a run's thread with its tool's pid once the tool has been forked and before
// its group is recorded. Null (the default) does nothing. Set it while no run starts.
using BeforeRecord = void (*)(pid_t tool);
void set_before_record_for_tests(BeforeRecord seam) noexcept;

}  // namespace tf::platform
