#include "stack/stop_request.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "core/executor.hpp"
#include "tf/diag.hpp"
#include "tf/io_error.hpp"
#include "tf/platform/bounded_run.hpp"
#include "tf/platform/process.hpp"

namespace tallowfinch::stack {
namespace {

// The stop's state lives as long as the process: the signal watcher may still be announcing a stop
// while the main thread runs the exit handlers, so nothing here is destroyed at exit.
struct StopState {
  std::mutex mutex;
  std::condition_variable changed;
  bool stop = false;
  bool stop_announced = false;  // the callback has run; waiters wake on this
  std::function<void()> callback;
};

StopState& stop_state() {
  static auto* state = new StopState;
  return *state;
}

// The handler writes the signal number into this pipe; the watcher reads it. When it could not be
// made, why (an errno).
int g_signal_pipe[2] = {-1, -1};
int g_signal_pipe_error = 0;

// Written into the same pipe when a quit begins without a signal; no signal has this number.
constexpr unsigned char kQuitBegun = 0xff;

extern "C" void record_termination_signal(int sig) {
  int saved = errno;
  unsigned char byte = static_cast<unsigned char>(sig);
  ssize_t ignored = ::write(g_signal_pipe[1], &byte, 1);
  (void)ignored;
  errno = saved;
}

sigset_t termination_signal_set() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

// Gives SIGINT and SIGTERM `handler` and blocks or unblocks them on the calling thread (`how`).
void set_termination_signals(void (*handler)(int), int flags, int how) {
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  action.sa_flags = flags;
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGTERM, &action, nullptr);
  const sigset_t set = termination_signal_set();
  ::pthread_sigmask(how, &set, nullptr);
}

// Undoes prepare_termination_signals on the calling thread: the default actions, unblocked.
void restore_termination_signals() { set_termination_signals(SIG_DFL, 0, SIG_UNBLOCK); }

const char* signal_name(int sig) { return sig == SIGINT ? "SIGINT" : "SIGTERM"; }

// The tool runs a stop ends, once the start-up has handed them over.
std::atomic<tf::platform::ToolRuns*> g_tool_runs{nullptr};

tf::platform::ToolRuns& tool_runs() {
  tf::platform::ToolRuns* runs = g_tool_runs.load();
  return runs != nullptr ? *runs : tf::platform::ToolRuns::process();
}

// The members' process groups for the forced stop: plain atomics, never destroyed.
std::array<std::atomic<std::uint32_t>, kMemberGroupSlots> g_member_groups{};

// Whether the pid is still one of our children, running or ended but not yet reaped: then no other
// process can have been given it, nor a group of that id. A slot's member may have been reaped
// before its slot was cleared (the supervisor clears it just after); its pid may then lead a
// stranger's group, which is no member's. And whether it still runs (an ended child stays a zombie
// until reaped, so its group id cannot be reused meanwhile).
struct ChildState {
  bool ours = false;
  bool running = false;
};

ChildState child_state(pid_t pid) {
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return {};
  return {true, info.si_pid == 0};
}

void signal_member_groups(int sig) {
  for (const auto& slot : g_member_groups) {
    auto pgid = tf::platform::as_pid(slot.load());
    if (pgid && child_state(*pgid).ours) tf::platform::signal_process_group(*pgid, sig);
  }
}

// Whether every recorded member's leader has ended. A leader that is not our child counts as ended.
bool member_leaders_ended() {
  for (const auto& slot : g_member_groups) {
    auto pid = tf::platform::as_pid(slot.load());
    if (pid && child_state(*pid).running) return false;
  }
  return true;
}

// How long the watchdog waits for standard error to take one of its lines: a full pipe that nobody
// reads must not hold the stop up.
constexpr std::chrono::milliseconds kLineBound{500};

// Stops the members by their groups (TERM and up to `grace` for their leaders to end, then KILL to
// every group), says why and ends the process. No lock is taken but the tool runs' own, which is
// held only to update or signal their list, never across a wait.
[[noreturn]] void force_stop(const std::string& why, int status, std::chrono::milliseconds grace) {
  // The tools that commands run go at once: their runs would only kill them a second from now.
  tool_runs().end(SIGKILL);
  if (grace.count() > 0) {
    signal_member_groups(SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + grace;
    while (!member_leaders_ended() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  signal_member_groups(SIGKILL);
  (void)tf::diag::line_within(why + " — members stopped, ending now", kLineBound);
  ::_exit(status);
}

// Past the bound, counted from the first signal (`first`) or from a quit that began without one
// (`first` 0): the first signal's status, or 1.
[[noreturn]] void end_past_the_bound(int first, std::chrono::seconds bound) {
  force_stop(fmt::format("the {} did not end within {} s", first != 0 ? "stop" : "quit", bound.count()),
             first != 0 ? 128 + first : 1, std::chrono::seconds(1));
}

// The next signal recorded in the pipe, waiting at most `timeout` (none: as long as it takes). None
// when the time ran out; 0 when the pipe can no longer be read.
std::optional<int> next_signal(std::optional<std::chrono::steady_clock::time_point> deadline) {
  for (;;) {
    int timeout_ms = -1;
    if (deadline) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      timeout_ms = static_cast<int>(left.count());
    }
    pollfd watched{g_signal_pipe[0], POLLIN, 0};
    const int ready = ::poll(&watched, 1, timeout_ms);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return 0;
    if (ready == 0) continue;  // the deadline is looked at again above
    unsigned char sig = 0;
    const ssize_t n = ::read(g_signal_pipe[0], &sig, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n != 1) return 0;
    return static_cast<int>(sig);
  }
}

// The watcher's body: the first signal asks for the orderly stop; the bound, counted from the first
// signal or the first quit that began without one, or a second signal, ends the process.
void watch_signals(const core::Executor& executor, std::chrono::seconds bound) {
  // This thread alone takes the signals that reach the process as a whole.
  const sigset_t set = termination_signal_set();
  ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  std::optional<std::chrono::steady_clock::time_point> deadline;
  int first = 0;  // the first signal's number, 0 before it
  for (;;) {
    const std::optional<int> event = next_signal(deadline);
    if (!event) end_past_the_bound(first, bound);
    if (*event == 0) {
      // The signals can no longer be heard: the bound alone is left, when one runs.
      if (!deadline) return;
      std::this_thread::sleep_until(*deadline);
      end_past_the_bound(first, bound);
    }
    if (*event == kQuitBegun) {
      if (!deadline) deadline = std::chrono::steady_clock::now() + bound;
      continue;
    }
    if (first != 0) {
      force_stop(fmt::format("received {} again", signal_name(*event)), 128 + *event, std::chrono::milliseconds(0));
    }
    first = *event;
    if (!deadline) deadline = std::chrono::steady_clock::now() + bound;
    (void)tf::diag::line_within(fmt::format("received {} — stopping", signal_name(first)), kLineBound);
    // The stop's callbacks run on a thread of their own, so that none of them can hold the watchdog.
    if (!executor.start_thread("tf-stop-request", [] { request_stop(); })) request_stop();
  }
}

}  // namespace

void begin_stop_bound() {
  if (g_signal_pipe[1] < 0) return;
  const unsigned char mark = kQuitBegun;
  ssize_t ignored = ::write(g_signal_pipe[1], &mark, 1);  // non-blocking; a full pipe has marks enough
  (void)ignored;
}

void request_quit() {
  begin_stop_bound();
  request_stop();
}

void end_tool_runs_at_stop(tf::platform::ToolRuns& runs) { g_tool_runs.store(&runs); }

void record_member_group(std::size_t slot, std::uint32_t pgid) {
  if (slot < g_member_groups.size()) g_member_groups[slot].store(pgid);
}

void forget_member_group(std::size_t slot, std::uint32_t pgid) {
  if (slot < g_member_groups.size()) g_member_groups[slot].compare_exchange_strong(pgid, 0);
}

void request_stop() {
  StopState& st = stop_state();
  std::function<void()> callback;
  {
    std::lock_guard lock(st.mutex);
    if (st.stop) return;
    st.stop = true;
    callback = std::move(st.callback);
    st.callback = nullptr;
  }
  // Every tool run under way wakes and gives its tool the grace, as every wait of the stack wakes.
  if (auto* runs = g_tool_runs.load()) runs->end();
  // The callback runs before the waiters wake, so a waiter sees the stop fully acted on.
  if (callback) callback();
  {
    std::lock_guard lock(st.mutex);
    st.stop_announced = true;
  }
  st.changed.notify_all();
}

bool stop_requested() {
  StopState& st = stop_state();
  std::lock_guard lock(st.mutex);
  return st.stop;
}

bool wait_for_stop(std::chrono::nanoseconds timeout) {
  StopState& st = stop_state();
  std::unique_lock lock(st.mutex);
  return st.changed.wait_for(lock, timeout, [&st] { return st.stop_announced; });
}

void on_stop_requested(std::function<void()> callback) {
  StopState& st = stop_state();
  {
    std::lock_guard lock(st.mutex);
    if (!st.stop) {
      st.callback = std::move(callback);
      return;
    }
  }
  callback();
}

void prepare_termination_signals() {
  if (g_signal_pipe[0] < 0) {
    if (::pipe2(g_signal_pipe, O_CLOEXEC) == 0) {
      int flags = ::fcntl(g_signal_pipe[1], F_GETFL);
      ::fcntl(g_signal_pipe[1], F_SETFL, flags | O_NONBLOCK);
    } else {
      g_signal_pipe_error = errno;
    }
  }
  set_termination_signals(record_termination_signal, SA_RESTART, SIG_BLOCK);
}

tf::Status<std::string> start_signal_watcher(const core::Executor& executor, std::chrono::seconds bound) {
  // Without the pipe a watcher would hear nothing: the same as one that never started.
  if (g_signal_pipe[0] < 0) {
    restore_termination_signals();
    return tf::err("no pipe for the signals: " + tf::IoError::from_errno(g_signal_pipe_error).reason());
  }
  auto started = executor.start_thread("tf-signal-watcher", [executor, bound] { watch_signals(executor, bound); });
  if (!started) restore_termination_signals();
  return started;
}

}  // namespace tallowfinch::stack
