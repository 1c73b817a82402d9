/*
 * Runs helper programs for tests: builds a child's environment from the test's own with overrides
 * and dropped prefixes, spawns and detaches the child after optionally reading its first stdout
 * line, and tells whether a process has ended, zombies counted.
 */
#include "tf/testing/child.hpp"

#include "tf/testing/files.hpp"

#include <unistd.h>

#include <cerrno>

extern char** environ;

namespace tf::testing {

Environment child_environment(const std::map<std::string, std::optional<std::string>>& overrides,
                              const std::vector<std::string>& dropped_prefixes) {
  Environment out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string entry = *e;
    const auto eq = entry.find('=');
    if (eq == std::string::npos) continue;
    std::string name = entry.substr(0, eq);
    // A name in the overrides is never copied from the current environment, so an override of
    // nullopt removes the variable.
    if (overrides.count(name) != 0) continue;
    bool dropped = false;
    for (const auto& prefix : dropped_prefixes) dropped = dropped || name.starts_with(prefix);
    if (!dropped) out.emplace_back(std::move(name), entry.substr(eq + 1));
  }
  for (const auto& [name, value] : overrides) {
    if (value) out.emplace_back(name, *value);
  }
  return out;
}

Result<StartedChild, IoError> start_child(platform::SpawnOptions options, bool read_first_line) {
  if (read_first_line) options.stdout_mode = platform::Stdio::pipe;
  auto child = platform::spawn(options);
  if (!child) return err(std::move(child).error());
  StartedChild started{child->pid(), {}};
  if (read_first_line) {
    char c;
    for (;;) {
      const ssize_t n = ::read(child->stdout_fd(), &c, 1);
      if (n < 0 && errno == EINTR) continue;
      // End of file or a read error also ends the line, so first_line may be partial or empty.
      if (n != 1 || c == '\n') break;
      started.first_line += c;
    }
  }
  child->detach();
  return started;
}

bool process_ended(pid_t pid) {
  return !platform::process_exists(pid) ||
         read_file("/proc/" + std::to_string(pid) + "/stat").find(") Z") != std::string::npos;
}

}  // namespace tf::testing
