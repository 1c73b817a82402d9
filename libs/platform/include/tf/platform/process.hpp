#pragma once
// Child processes and signals.
//
// Children are started with posix_spawn: an argument list (never a shell string), the inherited
// environment with chosen variables set on top, an optional working folder, optionally as the
// leader of a new process group, with an empty signal mask and every signal at its default
// disposition, and with every descriptor other than standard input, output and error closed.
// A child that must end with us (end_with_parent) is forked and set up by hand to the same state,
// with a parent-death signal (SIGTERM unless asked otherwise); a parent that ended before the child
// asked for that signal is noticed after the fork, and the child ends at once. Such a child may be
// watched (SpawnWatch): it then waits, before it runs anything of its own, for its parent's word.
//
// Signals go through the kill(2) system call. Every function here refuses the pids that would
// widen a signal's reach: 0 and anything that does not fit a pid (4294967295 would become -1,
// "every process"); group signals also refuse group 1 and our own group.

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tf/io_error.hpp"
#include "tf/result.hpp"
#include "tf/unique_fd.hpp"

namespace tf::platform {

enum class Stdio { inherit, null, pipe };

// Told of a child spawned with end_with_parent before it runs anything of its own, for a caller
// that must be able to reach the child's group from the moment its program runs (a bounded run
// records its tool's group there, so that a stop or the exit never misses a tool that runs).
class SpawnWatch {
 public:
  // In the parent, on the spawning thread, right after the fork: the child already leads its group
  // when asked, and waits. True lets it go on to its exec; false ends it before it runs anything
  // (it is reaped, and spawn fails with ECANCELED). Should the process end meanwhile, the child
  // ends without running anything.
  virtual bool forked(pid_t pid) = 0;
  // The child that forked() let go failed its set-up or its exec: called before it is reaped, so
  // that a pid or group id recorded in forked() is never another process's.
  virtual void failed(pid_t pid) = 0;

 protected:
  ~SpawnWatch() = default;
};

struct SpawnOptions {
  // The program: a path, or with search_path a bare name looked up on PATH.
  std::filesystem::path program;
  bool search_path = false;
  // argv[0]; empty: the program as given.
  std::string arg0;
  // The arguments after argv[0], in order.
  std::vector<std::string> args;
  // Variables set, in order, on top of the inherited environment (or of an empty one).
  std::vector<std::pair<std::string, std::string>> env;
  bool clear_env = false;
  // The child's working folder; absent: ours.
  std::optional<std::filesystem::path> working_dir;
  // Make the child the leader of a new process group (its group id equals its pid).
  bool new_process_group = false;
  Stdio stdin_mode = Stdio::inherit;
  Stdio stdout_mode = Stdio::inherit;
  Stdio stderr_mode = Stdio::inherit;  // Stdio::pipe is not offered for it: treated as null
  // Standard error appended to this file (created 0644 when missing) instead of stderr_mode.
  std::optional<std::filesystem::path> stderr_append;
  // The child gets parent_death_signal when its parent ends, however it ends. Linux counts the
  // *thread* that spawned the child as its parent: spawn such a child only from a thread that lives
  // as long as the process (the main thread, or a LastingSpawner's thread), never from a pool thread
  // or a short-lived one, whose end would stop the child; unless that thread waits for the child to
  // its end, as a bounded run's does (bounded_run.hpp).
  bool end_with_parent = false;
  // What a child started with end_with_parent gets when its parent ends: SIGTERM lets a member
  // save its state; a tool, with nothing to save, gets SIGKILL. The system forgets it when the
  // child executes a set-user-ID program.
  int parent_death_signal = SIGTERM;
  // Told of an end_with_parent child between its fork and its exec (unused for other children).
  // It must outlive the spawn.
  SpawnWatch* watch = nullptr;
};

// How a reaped child ended: the raw wait status.
struct ExitStatus {
  int raw = 0;
  bool exited() const;
  int code() const;  // valid when exited()
  bool signaled() const;
  int signal() const;  // valid when signaled()
  bool success() const { return exited() && code() == 0; }
};

// One spawned child. It owns the process until it is reaped: destroying a Child that has not
// been reaped sends KILL to the child (not its group) and reaps it, so no child outlives its
// owner unnoticed. Move-only.
class Child {
 public:
  Child() = default;
  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  pid_t pid() const { return pid_; }
  bool reaped() const { return reaped_; }

  // The reading end of standard output when it was requested with Stdio::pipe; -1 otherwise.
  // The Child closes its pipe ends on destruction (a child given a standard input pipe then
  // reads end-of-file).
  int stdout_fd() const { return stdout_fd_.get(); }

  // Without waiting and without reaping: true once the child has ended (it stays a zombie, so
  // its pid and group id cannot be reused until wait() reaps it).
  Result<bool, IoError> has_ended() const;
  // Without waiting: the status when the child has ended (and reaps it), none while it runs.
  Result<std::optional<ExitStatus>, IoError> try_wait();
  // Waits for the end and reaps the child.
  Result<ExitStatus, IoError> wait();
  // Sends KILL to the child itself; an error once it has been reaped.
  Status<IoError> kill();
  // Gives the child up: it is neither killed nor reaped by this object (for a child that must
  // outlive us, such as a relaunch helper). Closes the pipe ends.
  void detach();

 private:
  friend Result<Child, IoError> spawn(const SpawnOptions& options);
  void release();
  pid_t pid_ = -1;
  bool reaped_ = true;
  std::optional<ExitStatus> status_;
  UniqueFd stdin_fd_;
  UniqueFd stdout_fd_;
};

// The inherited environment is read from `environ` at the call: set the process environment
// before other threads exist (setenv while another thread spawns is unsafe).
Result<Child, IoError> spawn(const SpawnOptions& options);

// Runs a program to its end with standard input and error on /dev/null and captures its output.
struct Captured {
  ExitStatus status;
  std::string output;
};
Result<Captured, IoError> run_captured(SpawnOptions options);

// ---- pids and signals ----------------------------------------------------------------------------

// The value as a pid, when it is one: 1 .. 2^31-1.
std::optional<pid_t> as_pid(std::uint64_t value);
// The value as the pid of another process that we may act on: greater than 1, a valid pid and
// not our own. Pids read from files must pass this before they reach a signal.
std::optional<pid_t> as_foreign_pid(std::uint64_t value);

// kill(pid, 0) succeeds: the process exists (a zombie included) and we may signal it.
bool process_exists(pid_t pid);
// kill(pid, sig); false when refused (pid not above 0) or when the call fails.
bool send_signal(pid_t pid, int sig);
// kill(-pgid, sig); false when refused (group 1 or less, or our own group) or when the call fails.
bool signal_process_group(pid_t pgid, int sig);

// ---- looking at other processes (/proc) ---------------------------------------------------------

// The executable of a process (/proc/PID/exe): its canonical path; " (deleted)" is appended by
// the system when the file was removed. None when the process is gone or hidden from us.
std::optional<std::filesystem::path> process_executable(pid_t pid);
// Whether the process's environment (/proc/PID/environ) holds the entry "name=value" exactly.
bool process_environment_has(pid_t pid, std::string_view name, std::string_view value);

void sleep_for(std::chrono::milliseconds duration);

}  // namespace tf::platform
