#pragma once
// Process helpers: the live-process test, the command-line lookup, the process table as "ps"
// prints it (parsed by a pure function), and the startup reaper that stops processes of this
// bundle left over from an earlier run.
//
// The reaper acts only for a bundle whose canonical path ends in ".app", and selects a process
// only when all of these hold: it is not us; its command's first word and its executable
// (/proc/PID/exe) both lie under the bundle; it is not the application's own main executable
// (under "Contents/MacOS"); and its process group is orphaned: the group's leader is gone, is a
// zombie, or is neither a running copy of the application nor the child of one. (Orphans are not
// always re-parented to process 1: desktop sessions have per-user subreapers.)

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarn_runtime_manager {

struct ProcessRow {
  std::uint32_t pid = 0;
  std::uint32_t ppid = 0;
  std::uint32_t pgid = 0;
  std::string stat;     // "Ss", "Z", ...; a first letter "Z" marks a zombie
  std::string command;  // executable path and arguments as "ps" prints them
  bool operator==(const ProcessRow&) const = default;
};

// One line of `ps -axo pid=,ppid=,pgid=,stat=,command=`; none when it does not parse.
std::optional<ProcessRow> parse_process_row(std::string_view line);
// The whole output: lines split at line feeds (a carriage return before one dropped, a last line
// without one counted); lines that do not parse are skipped. Invalid UTF-8 is replaced.
std::vector<ProcessRow> parse_process_table(std::string_view ps_output);

// The first whitespace-delimited token of a command; empty when there is none.
std::string_view first_word(std::string_view command);
// Whether a path lies under a folder, compared component by component after lexical
// normalisation ("a/MacOS/../Resources" lies under "a/Resources", and "x.app2/y" not under "x.app").
bool lies_under(const std::filesystem::path& path, const std::filesystem::path& folder);
// The command's first word lies under bundle/Contents/MacOS.
bool cmd_is_main_app_binary(std::string_view command, std::string_view bundle);

// kill(pid, 0) succeeds; false for 0 and for values that are not pids. A zombie counts as alive,
// a process we may not signal as not alive.
bool pid_alive(std::uint32_t pid);
// The command line of a process from `ps -p PID -o command=`, trimmed; none when "ps" fails or
// prints nothing.
std::optional<std::string> process_command(std::uint32_t pid);
// kill(pid, signal) for a pid that is another process than us and greater than 1; otherwise
// nothing. Errors are ignored.
void kill_pid_with_signal(std::uint32_t pid, int signal);

// What the reaper needs of the system; tests replace it.
class ProcessSystem {
 public:
  virtual ~ProcessSystem() = default;
  virtual std::uint32_t own_pid() = 0;
  // The parsed table; empty when "ps" cannot be run or fails.
  virtual std::vector<ProcessRow> process_table() = 0;
  virtual std::optional<std::filesystem::path> executable(std::uint32_t pid) = 0;
  virtual bool alive(std::uint32_t pid) = 0;
  virtual void signal(std::uint32_t pid, int signal) = 0;
  virtual void sleep(std::chrono::milliseconds duration) = 0;
};
// The real system: "ps", /proc and kill(2).
ProcessSystem& system_processes();

// The canonical bundle path the reaper acts for: none when the text is empty, cannot be
// canonicalised, is not a folder or does not end in ".app".
std::optional<std::filesystem::path> reaper_bundle(std::string_view bundle_text);

// The reaper's choice over a process table, in table order (pure; executables come from the
// given lookup).
std::vector<std::uint32_t> select_stale_bundle_processes(
    const std::vector<ProcessRow>& table, const std::filesystem::path& canonical_bundle, std::uint32_t own_pid,
    const std::function<std::optional<std::filesystem::path>(std::uint32_t)>& executable_of);

// Selects as above, sends TERM to each selected pid, sleeps 400 ms once, then KILL to each that
// still lives and still runs an executable under the bundle. Returns the selected pids.
std::vector<std::uint32_t> reap_stale_bundle_processes(std::string_view bundle_text);
std::vector<std::uint32_t> reap_stale_bundle_processes(std::string_view bundle_text, ProcessSystem& system);

}  // namespace tarn_runtime_manager
