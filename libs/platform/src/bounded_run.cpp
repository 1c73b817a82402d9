#include "tf/platform/bounded_run.hpp"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

namespace tf::platform {

Result<BoundedRun, IoError> run_bounded(SpawnOptions options, std::chrono::milliseconds bound) {
  options.stdin_mode = Stdio::null;
  options.stdout_mode = Stdio::pipe;
  options.stderr_mode = Stdio::null;
  options.new_process_group = true;
  auto child = spawn(options);
  if (!child) return err(std::move(child).error());

  BoundedRun run;
  const auto deadline = std::chrono::steady_clock::now() + bound;
  bool open = true;
  char buffer[4096];
  while (open) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd pfd{child->stdout_fd(), POLLIN, 0};
    const int ready = ::poll(&pfd, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    const ssize_t n = ::read(child->stdout_fd(), buffer, sizeof buffer);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) {
      open = false;
      break;
    }
    run.output.append(buffer, static_cast<std::size_t>(n));
  }
  if (!open) {
    // Output closed: wait for the end, still within the bound.
    for (;;) {
      auto status = child->try_wait();
      if (!status) return err(std::move(status).error());
      if (*status) {
        run.in_time = true;
        run.status = **status;
        break;
      }
      if (std::chrono::steady_clock::now() >= deadline) break;
      sleep_for(std::chrono::milliseconds(10));
    }
  }
  if (!run.in_time) {
    // The bound passed: the whole group goes, then the child is reaped.
    (void)signal_process_group(child->pid(), SIGKILL);
    (void)child->kill();
    (void)child->wait();
  }
  return run;
}

}  // namespace tf::platform
