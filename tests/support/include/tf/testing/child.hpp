#pragma once
// Child programs that tests and benchmarks start: the environment they get, a start that hands the
// child over by pid after its standard output's first line has been read when asked, and whether a
// process has ended.
//
//   auto env = tf::testing::child_environment({{"HOME", home}, {"DISPLAY", std::nullopt}}, {"TF_"});
//   tf::platform::SpawnOptions options{.program = exe, .env = env, .clear_env = true};
//   options.stderr_append = log;
//   auto started = tf::testing::start_child(options);

#include <sys/types.h>

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tf/io_error.hpp"
#include "tf/platform/process.hpp"
#include "tf/result.hpp"

namespace tf::testing {

using Environment = std::vector<std::pair<std::string, std::string>>;

// This process's environment for a child (spawned with clear_env): the inherited variables in
// their order, less those named in `overrides` and those starting with one of `dropped_prefixes`,
// then every override with a value, in name order. An override without a value removes the variable.
Environment child_environment(const std::map<std::string, std::optional<std::string>>& overrides,
                              const std::vector<std::string>& dropped_prefixes = {});

struct StartedChild {
  pid_t pid = -1;
  std::string first_line;  // without its newline; empty unless asked for
};

// Spawns the child and gives it up to the caller, who signals and reaps it by pid. With
// `read_first_line`, its standard output is a pipe: the first line is read (up to a newline or the
// end of the output) and the pipe is closed.
Result<StartedChild, IoError> start_child(platform::SpawnOptions options, bool read_first_line = false);

// Whether a process has ended: gone, or a zombie waiting for its reaper (its parent, or this
// namespace's first process for an orphan).
bool process_ended(pid_t pid);

}  // namespace tf::testing
