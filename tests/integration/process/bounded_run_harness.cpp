// A process that runs one tool as a bounded run and nothing else:
// "tf_bounded_run_harness [--exit-when FILE] PROGRAM [ARGS...]". The run is made from a thread of
// its own, as a pool thread would make it, with a bound of ten minutes. Without --exit-when the
// tests kill this process while the tool runs and look for the tool; with it, once FILE exists the
// main thread ends the process as the application's exit does (the tool runs ended, then finished)
// while the run's thread is still waiting for its tool.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string_view>
#include <thread>

#include "tf/platform/bounded_run.hpp"

int main(int argc, char** argv) {
  int first = 1;
  const char* exit_when = nullptr;
  if (argc > 2 && std::string_view(argv[1]) == "--exit-when") {
    exit_when = argv[2];
    first = 3;
  }
  if (argc <= first) return 2;
  tf::platform::SpawnOptions options;
  options.program = argv[first];
  options.args.assign(argv + first + 1, argv + argc);
  std::thread runner([&options] { (void)tf::platform::run_bounded(options, std::chrono::minutes(10)); });
  if (exit_when == nullptr) {
    runner.join();
    return 0;
  }
  // A bound only against a hang: the test writes the file as soon as the tool has started.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (!std::filesystem::exists(exit_when) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  auto& runs = tf::platform::ToolRuns::process();
  runs.end();
  runs.finish();
  // The process ends here, its run's thread still waiting, as an application's does after its exit.
  std::_Exit(0);
}
