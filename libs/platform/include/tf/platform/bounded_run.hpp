#pragma once
// Running a program with a time bound: the child leads a process group of its own, its standard
// output is captured, and when the bound passes the whole group is killed and the child reaped.

#include <chrono>
#include <optional>
#include <string>

#include "tf/io_error.hpp"
#include "tf/platform/process.hpp"
#include "tf/result.hpp"

namespace tf::platform {

struct BoundedRun {
  bool in_time = false;              // the child ended (and its output closed) within the bound
  std::optional<ExitStatus> status;  // present when in_time
  std::string output;                // what was read before the end or the bound
};

// Standard input and error go to /dev/null. Error: the child could not be started.
Result<BoundedRun, IoError> run_bounded(SpawnOptions options, std::chrono::milliseconds bound);

}  // namespace tf::platform
