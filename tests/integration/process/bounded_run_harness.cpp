// A process that runs one tool as a bounded run and nothing else:
// "tf_bounded_run_harness [--exit-when FILE | --exit-before-record FOLDER] PROGRAM [ARGS...]". The
// run is made from a thread of its own, as a pool thread would make it, with a bound of ten
// minutes. Without an option the tests kill this process while the tool runs and look for the
// tool. With --exit-when, once FILE exists the main thread ends the process as the application's
// exit does (the tool runs ended, then finished) while the run's thread is still waiting for its
// tool. With --exit-before-record, the exit comes on the run's thread itself once the tool has
// been forked and before its group is recorded (see exit_before_record).
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

#include "tf/platform/bounded_run.hpp"

namespace {

namespace fs = std::filesystem;

const char* g_folder = nullptr;

// Waits until `file` is there. Each file waited for is moved into its folder whole as soon as its
// step is done, which the folder's watch reports; the minute only keeps a broken run from hanging.
bool wait_for_file(const fs::path& file) {
  const int watch = ::inotify_init1(IN_CLOEXEC);
  if (watch < 0) return false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  if (::inotify_add_watch(watch, file.parent_path().c_str(), IN_CREATE | IN_MOVED_TO) >= 0) {
    while (!fs::exists(file)) {
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
      pollfd ready{watch, POLLIN, 0};
      if (left <= 0 || ::poll(&ready, 1, static_cast<int>(left)) < 0) break;
      alignas(inotify_event) char events[4096];
      if (ready.revents != 0) (void)::read(watch, events, sizeof events);
    }
  }
  ::close(watch);
  return fs::exists(file);
}

// The exit as the application's (the tool runs ended, then finished, then the process ends), come
// while a run's tool has been forked and its group is not yet recorded, as when the run's thread
// is slow there. The tool's pid is written to FOLDER/forked first. When the tool already runs its
// own program at this point, it is given the time to start its child (FOLDER/leader) first.
void exit_before_record(pid_t tool) {
  const fs::path folder = g_folder;
  {
    std::ofstream out(folder / "forked.tmp");
    out << tool << "\n";
  }
  fs::rename(folder / "forked.tmp", folder / "forked");
  std::error_code ec;
  const fs::path program = fs::read_symlink("/proc/" + std::to_string(tool) + "/exe", ec);
  if (!ec && program != fs::read_symlink("/proc/self/exe", ec)) (void)wait_for_file(folder / "leader");
  auto& runs = tf::platform::ToolRuns::process();
  runs.end();
  runs.finish();
  std::_Exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  int first = 1;
  const char* exit_when = nullptr;
  if (argc > 2 && std::string_view(argv[1]) == "--exit-when") {
    exit_when = argv[2];
    first = 3;
  } else if (argc > 2 && std::string_view(argv[1]) == "--exit-before-record") {
    g_folder = argv[2];
    tf::platform::set_before_record_for_tests(exit_before_record);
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
  // The test writes the file as soon as the tool has started.
  (void)wait_for_file(exit_when);
  auto& runs = tf::platform::ToolRuns::process();
  runs.end();
  runs.finish();
  // The process ends here, its run's thread still waiting, as an application's does after its exit.
  std::_Exit(0);
}
