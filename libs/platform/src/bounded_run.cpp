#include "tf/platform/bounded_run.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

namespace tf::platform {

// ---- ToolRuns -----------------------------------------------------------------------------------

ToolRuns::ToolRuns() : wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

ToolRuns& ToolRuns::process() {
  static auto* runs = new ToolRuns;
  return *runs;
}

void ToolRuns::end(int sig) {
  std::lock_guard lock(mutex_);
  if (!ended_.exchange(true)) {
    ended_at_ = std::chrono::steady_clock::now();
    if (wake_) {
      const std::uint64_t one = 1;
      ssize_t ignored = ::write(wake_.get(), &one, sizeof one);
      (void)ignored;
    }
  }
  // Every recorded leader is still our unreaped child, so its group id is nobody else's.
  for (pid_t pgid : groups_) (void)signal_process_group(pgid, sig);
}

void ToolRuns::finish() {
  if (!ended()) end();
  std::unique_lock lock(mutex_);
  left_.wait_until(lock, ended_at_ + kEndGrace, [this] { return groups_.empty(); });
  for (pid_t pgid : groups_) (void)signal_process_group(pgid, SIGKILL);
}

std::vector<pid_t> ToolRuns::groups() const {
  std::lock_guard lock(mutex_);
  return groups_;
}

bool ToolRuns::enter(pid_t pgid) {
  std::lock_guard lock(mutex_);
  if (ended_.load()) return false;
  groups_.push_back(pgid);
  return true;
}

void ToolRuns::leave(pid_t pgid) {
  {
    std::lock_guard lock(mutex_);
    std::erase(groups_, pgid);
  }
  left_.notify_all();
}

// ---- run_bounded --------------------------------------------------------------------------------

namespace {

using Clock = std::chrono::steady_clock;

std::atomic<BeforeRecord> g_before_record{nullptr};

// Records the tool's group between its fork and its exec: nothing the tool runs exists before a
// stop or the exit can reach its group, and a tool forked once the runs have ended never runs.
class Recorder final : public SpawnWatch {
 public:
  explicit Recorder(ToolRuns& runs) : runs_(runs) {}
  bool forked(pid_t pid) override {
    if (BeforeRecord seam = g_before_record.load()) seam(pid);
    return runs_.enter(pid);
  }
  void failed(pid_t pid) override { runs_.leave(pid); }

 private:
  ToolRuns& runs_;
};

std::chrono::milliseconds until(Clock::time_point deadline) {
  return std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
}

}  // namespace

void set_before_record_for_tests(BeforeRecord seam) noexcept { g_before_record.store(seam); }

Result<BoundedRun, IoError> run_bounded(SpawnOptions options, std::chrono::milliseconds bound, ToolRuns& runs) {
  options.stdin_mode = Stdio::null;
  options.stdout_mode = Stdio::pipe;
  options.stderr_mode = Stdio::null;
  options.new_process_group = true;
  // Spawned from this thread, which waits for the tool below until it has been reaped: the tool's
  // parent-death signal comes only when the process ends, and it is SIGKILL.
  options.end_with_parent = true;
  options.parent_death_signal = SIGKILL;
  if (runs.ended()) return err(IoError::from_errno(ECANCELED));
  Recorder recorder(runs);
  options.watch = &recorder;
  // ECANCELED as well when the runs ended while the tool was being forked: it never ran.
  auto child = spawn(options);
  if (!child) return err(std::move(child).error());
  const pid_t pid = child->pid();

  BoundedRun run;
  auto deadline = Clock::now() + bound;
  bool ending = false;
  // Once the exit has asked, the tool has at most the grace left.
  auto notice_end = [&] {
    if (ending || !runs.ended()) return;
    ending = true;
    deadline = std::min(deadline, Clock::now() + ToolRuns::kEndGrace);
  };

  bool open = true;
  char buffer[4096];
  while (open) {
    notice_end();
    const auto left = until(deadline);
    if (left.count() <= 0) break;
    pollfd pfds[2] = {{child->stdout_fd(), POLLIN, 0}, {ending ? -1 : runs.ended_fd(), POLLIN, 0}};
    const int ready = ::poll(pfds, 2, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    if (pfds[0].revents == 0) continue;  // the end was asked for: noticed above
    const ssize_t n = ::read(child->stdout_fd(), buffer, sizeof buffer);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) {
      open = false;
      break;
    }
    run.output.append(buffer, static_cast<std::size_t>(n));
  }

  bool ended = false;
  if (!open) {
    // Output closed: wait for the end, still within the bound. The tool is not reaped here, so its
    // group id stays ours until it has been forgotten below.
    for (;;) {
      auto has_ended = child->has_ended();
      if (!has_ended) break;
      if (*has_ended) {
        ended = true;
        break;
      }
      notice_end();
      if (Clock::now() >= deadline) break;
      sleep_for(std::chrono::milliseconds(10));
    }
  }
  // Whatever is left of the group goes, the tool first when it still runs; then it is forgotten
  // and reaped.
  (void)signal_process_group(pid, SIGKILL);
  if (!ended) (void)child->kill();
  runs.leave(pid);
  auto status = child->wait();
  if (!status) return err(std::move(status).error());
  if (ended) {
    run.in_time = true;
    run.status = *status;
  }
  return run;
}

}  // namespace tf::platform
