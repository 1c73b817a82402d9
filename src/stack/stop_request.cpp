#include "stack/stop_request.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include <condition_variable>
#include <mutex>

#include "core/executor.hpp"
#include "tf/diag.hpp"
#include "tf/io_error.hpp"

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

}  // namespace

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

tf::Status<std::string> start_signal_watcher(const core::Executor& executor) {
  // Without the pipe a watcher would hear nothing: the same as one that never started.
  if (g_signal_pipe[0] < 0) {
    restore_termination_signals();
    return tf::err("no pipe for the signals: " + tf::IoError::from_errno(g_signal_pipe_error).reason());
  }
  auto started = executor.start_thread("tf-signal-watcher", [] {
    // This thread alone takes the signals that reach the process as a whole.
    const sigset_t set = termination_signal_set();
    ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    for (;;) {
      unsigned char sig = 0;
      ssize_t n = ::read(g_signal_pipe[0], &sig, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n != 1) return;
      tf::diag::log("received {} — stopping", sig == SIGINT ? "SIGINT" : "SIGTERM");
      request_stop();
    }
  });
  if (!started) restore_termination_signals();
  return started;
}

}  // namespace tallowfinch::stack
