// A process that runs one tool as a bounded run and nothing else: "tf_bounded_run_harness PROGRAM
// [ARGS...]". The run is made from a thread of its own, as a pool thread would make it, with a bound
// of ten minutes; the tests kill this process while the tool runs and look for the tool.
#include <chrono>
#include <thread>

#include "tf/platform/bounded_run.hpp"

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  tf::platform::SpawnOptions options;
  options.program = argv[1];
  options.args.assign(argv + 2, argv + argc);
  std::thread runner([&options] { (void)tf::platform::run_bounded(options, std::chrono::minutes(10)); });
  runner.join();
  return 0;
}
