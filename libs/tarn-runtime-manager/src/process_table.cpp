/*
 * Reads the system's process table through a bounded run of ps and picks out leftover processes of
 * an application bundle. ps output is decoded lossily and split into rows of pid, ppid, pgid, stat
 * and command. ProcessSystem gathers every live-system query the reaper makes, and
 * reap_stale_bundle_processes can take any implementation of it. Selection is a pure function of
 * the table, the bundle, our pid and an executable lookup. Reaping canonicalises the bundle,
 * selects, sends TERM, pauses 400 ms, then sends KILL to selected pids that still run from the
 * bundle.
 */
#include "tarn_runtime_manager/process_table.hpp"

#include <signal.h>
#include <unistd.h>

#include <map>

#include "text.hpp"
#include "tf/encoding.hpp"
#include "tf/platform/bounded_run.hpp"
#include "tf/platform/process.hpp"
#include "tf/text.hpp"

namespace tarn_runtime_manager {
namespace fs = std::filesystem;
namespace platform = tf::platform;

namespace {

// Splits off the next white-space-delimited token; s keeps the rest (its leading space included).
std::string_view next_token(std::string_view& s) {
  // Example: with s = "  412 1", the token is "412" and s becomes " 1". Any white space that
  // white_space_length recognises ends a token, not only ASCII spaces.
  s = tf::trim_start_white_space(s);
  std::size_t i = 0;
  while (i < s.size() && tf::white_space_length(s.substr(i)) == 0) ++i;
  std::string_view token = s.substr(0, i);
  s.remove_prefix(i);
  return token;
}

// Path components after lexical normalisation, without a trailing empty component.
std::vector<fs::path> components(const fs::path& p) {
  std::vector<fs::path> out;
  // Iterating "/a/b/" yields "/", "a", "b" and a final empty element; dropping it makes "/a/b/"
  // and "/a/b" compare alike.
  for (const auto& part : p.lexically_normal()) {
    if (!part.empty()) out.push_back(part);
  }
  return out;
}

}  // namespace

// ---- parsing ------------------------------------------------------------------------------------

std::optional<ProcessRow> parse_process_row(std::string_view line) {
  // Expects the "pid ppid pgid stat command" layout requested below. For example, " 412 1 412 Ss
  // /x/T --flag" gives pid 412, ppid 1, pgid 412, stat "Ss" and command "/x/T --flag". The command
  // is the rest of the line, so its inner spaces are kept.
  ProcessRow row;
  std::uint32_t* numbers[] = {&row.pid, &row.ppid, &row.pgid};
  for (auto* field : numbers) {
    // A missing or non-numeric field among the first three rejects the whole line.
    auto value = text::parse_u32(next_token(line));
    if (!value) return std::nullopt;
    *field = *value;
  }
  std::string_view stat = next_token(line);
  if (stat.empty()) return std::nullopt;
  row.stat = std::string(stat);
  std::string_view command = tf::trim_start_white_space(line);
  if (command.empty()) return std::nullopt;
  row.command = std::string(command);
  return row;
}

std::vector<ProcessRow> parse_process_table(std::string_view ps_output) {
  // Bytes that are not valid UTF-8 are decoded lossily rather than rejected, so such a command
  // still yields a row.
  const std::string decoded = tf::utf8_lossy(ps_output);
  std::string_view rest = decoded;
  std::vector<ProcessRow> rows;
  while (!rest.empty()) {
    std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    // A trailing CR is stripped only from a line that ended in a newline; a final unterminated
    // line keeps it.
    if (end != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    // Blank or incomplete lines are skipped without notice.
    if (auto row = parse_process_row(line)) rows.push_back(std::move(*row));
  }
  return rows;
}

std::string_view first_word(std::string_view command) { return next_token(command); }

// Compares whole components, so "/a/bc" is not under "/a/b", while "/a/b" counts as under itself.
// The comparison is lexical: symlinks are not resolved. An empty folder matches nothing.
bool lies_under(const fs::path& path, const fs::path& folder) {
  const auto p = components(path);
  const auto f = components(folder);
  if (f.empty() || f.size() > p.size()) return false;
  for (std::size_t i = 0; i < f.size(); ++i) {
    if (p[i] != f[i]) return false;
  }
  return true;
}

// Only the command's first word is checked, which is cut at its first white space. With bundle
// "/Apps/T.app", "/Apps/T.app/Contents/MacOS/T -x" is true, but "/Apps/T.app/Contents/Helpers/h"
// is false.
bool cmd_is_main_app_binary(std::string_view command, std::string_view bundle) {
  if (bundle.empty()) return false;
  std::string_view word = first_word(command);
  if (word.empty()) return false;
  return lies_under(fs::path(word), fs::path(bundle) / "Contents" / "MacOS");
}

// ---- single processes ---------------------------------------------------------------------------

namespace {

// ps answers at once; one that hangs holds its caller (the launch's reaper) no longer than this, and
// like every tool it ends with the application.
constexpr std::chrono::seconds kPsBound{5};

// What ps printed, when it ended in time and well.
std::optional<std::string> run_ps(std::vector<std::string> args) {
  platform::SpawnOptions options;
  options.program = "ps";
  // ps is looked up on PATH.
  options.search_path = true;
  options.args = std::move(args);
  auto run = platform::run_bounded(std::move(options), kPsBound);
  // Failing to spawn, running past kPsBound, having no exit status, or exiting unsuccessfully each
  // give none. Empty output from a successful run is still returned.
  if (!run || !run->in_time || !run->status || !run->status->success()) return std::nullopt;
  return std::move(run->output);
}

}  // namespace

bool pid_alive(std::uint32_t pid) {
  auto p = platform::as_pid(pid);
  return p && platform::process_exists(*p);
}

std::optional<std::string> process_command(std::uint32_t pid) {
  // The empty header name ("command=") keeps a header line out of the output. Empty output, such
  // as for a pid that is gone, gives none.
  auto output = run_ps({"-p", std::to_string(pid), "-o", "command="});
  if (!output) return std::nullopt;
  std::string decoded = tf::utf8_lossy(*output);
  std::string_view trimmed = tf::trim_white_space(decoded);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

void kill_pid_with_signal(std::uint32_t pid, int signal) {
  // Nothing is sent when as_foreign_pid does not accept the pid.
  if (auto p = platform::as_foreign_pid(pid)) platform::send_signal(*p, signal);
}

// ---- the system ---------------------------------------------------------------------------------

namespace {

class RealProcessSystem final : public ProcessSystem {
 public:
  std::uint32_t own_pid() override { return static_cast<std::uint32_t>(::getpid()); }
  std::vector<ProcessRow> process_table() override {
    // "-ax" lists every process, including those without a terminal, and the empty header names
    // keep every line a data row. When ps fails, the table is empty and the reaper selects
    // nothing.
    auto output = run_ps({"-axo", "pid=,ppid=,pgid=,stat=,command="});
    if (!output) return {};
    return parse_process_table(*output);
  }
  std::optional<fs::path> executable(std::uint32_t pid) override {
    auto p = platform::as_pid(pid);
    if (!p) return std::nullopt;
    return platform::process_executable(*p);
  }
  bool alive(std::uint32_t pid) override { return pid_alive(pid); }
  void signal(std::uint32_t pid, int signal) override { kill_pid_with_signal(pid, signal); }
  void sleep(std::chrono::milliseconds duration) override { platform::sleep_for(duration); }
};

}  // namespace

ProcessSystem& system_processes() {
  // A function-local static, constructed on the first call and shared by every caller.
  static RealProcessSystem real;
  return real;
}

// ---- the reaper ---------------------------------------------------------------------------------

std::optional<fs::path> reaper_bundle(std::string_view bundle_text) {
  if (bundle_text.empty()) return std::nullopt;
  std::error_code ec;
  // canonical requires the path to exist and resolves symlinks. Every later comparison uses this
  // resolved form.
  fs::path canonical = fs::canonical(fs::path(bundle_text), ec);
  if (ec || !fs::is_directory(canonical, ec)) return std::nullopt;
  const std::string name = canonical.filename().string();
  // The name must end in ".app" with something before it: "T.app" passes, while ".app" and
  // "T.apps" do not.
  if (name.size() <= 4 || name.compare(name.size() - 4, 4, ".app") != 0) return std::nullopt;
  return canonical;
}

std::vector<std::uint32_t> select_stale_bundle_processes(
    const std::vector<ProcessRow>& table, const fs::path& bundle, std::uint32_t own_pid,
    const std::function<std::optional<fs::path>(std::uint32_t)>& executable_of) {
  std::map<std::uint32_t, const ProcessRow*> pid_table;
  // emplace keeps the first row when ps lists a pid twice.
  for (const auto& row : table) pid_table.emplace(row.pid, &row);
  const fs::path macos = bundle / "Contents" / "MacOS";

  // The executable lookup is cached per pid, a failed lookup included, because one pid may be
  // asked about both as a row and as a leader or parent.
  std::map<std::uint32_t, std::optional<fs::path>> exe_cache;
  auto exe = [&](std::uint32_t pid) -> const std::optional<fs::path>& {
    auto it = exe_cache.find(pid);
    if (it == exe_cache.end()) it = exe_cache.emplace(pid, executable_of(pid)).first;
    return it->second;
  };
  // In ps's state field, a leading 'Z' marks a zombie.
  auto is_zombie = [](const ProcessRow& row) { return !row.stat.empty() && row.stat.front() == 'Z'; };
  auto is_main_app = [&](const ProcessRow& row) {
    const auto& e = exe(row.pid);
    return cmd_is_main_app_binary(row.command, bundle.native()) || (e && lies_under(*e, macos));
  };
  auto running_app = [&](const ProcessRow& row) { return !is_zombie(row) && is_main_app(row); };
  // A group counts as orphaned when its leader is absent or a zombie. It also counts when the
  // leader is not the running main app and the leader's parent is absent or is not the running
  // main app either. Example: helper 700 in group 650, whose leader's parent is pid 1, is orphaned
  // unless pid 1 is the app.
  auto orphaned = [&](std::uint32_t pgid) {
    auto leader = pid_table.find(pgid);
    if (leader == pid_table.end()) return true;
    if (is_zombie(*leader->second)) return true;
    if (running_app(*leader->second)) return false;
    auto parent = pid_table.find(leader->second->ppid);
    return parent == pid_table.end() || !running_app(*parent->second);
  };

  std::vector<std::uint32_t> selected;
  // A row is selected only when it is not us, its command's first word and its executable both lie
  // under the bundle, it is not the main app itself, and its group is orphaned.
  for (const auto& row : table) {
    if (row.pid == own_pid) continue;
    std::string_view word = first_word(row.command);
    if (word.empty() || !lies_under(fs::path(word), bundle)) continue;
    const auto& e = exe(row.pid);
    if (!e || !lies_under(*e, bundle)) continue;
    if (is_main_app(row)) continue;
    if (!orphaned(row.pgid)) continue;
    selected.push_back(row.pid);
  }
  return selected;
}

std::vector<std::uint32_t> reap_stale_bundle_processes(std::string_view bundle_text) {
  return reap_stale_bundle_processes(bundle_text, system_processes());
}

std::vector<std::uint32_t> reap_stale_bundle_processes(std::string_view bundle_text, ProcessSystem& system) {
  auto bundle = reaper_bundle(bundle_text);
  // A bundle text that does not resolve to an existing ".app" folder signals nothing.
  if (!bundle) return {};
  const std::uint32_t own = system.own_pid();
  auto selected = select_stale_bundle_processes(system.process_table(), *bundle, own,
                                                [&](std::uint32_t pid) { return system.executable(pid); });
  // Returning here skips the 400 ms pause when there is nothing to stop.
  if (selected.empty()) return selected;
  for (auto pid : selected) system.signal(pid, SIGTERM);
  // This pause gives the TERMed processes time to end before the check below.
  system.sleep(std::chrono::milliseconds(400));
  for (auto pid : selected) {
    if (!system.alive(pid)) continue;
    // The pid may have been reused in the pause: KILL only what still runs from the bundle.
    auto e = system.executable(pid);
    if (e && lies_under(*e, *bundle)) system.signal(pid, SIGKILL);
  }
  // Every selected pid is returned, whether it ended on TERM, was KILLed, or was left because its
  // pid now names something else.
  return selected;
}

}  // namespace tarn_runtime_manager
