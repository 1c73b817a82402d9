// The process entry: the start-up sequence of the application.
//
// Order: PYTHONDONTWRITEBYTECODE and the signal watcher; Application Support folder;
// single-instance lock (hand-over to a running copy and exit 0); install guard (a stop heard while
// it waits ends the launch with 0); startup reaper; the stack start; the collision-probe
// mode (exit 2 or 0); the stack-only mode (headless supervision until SIGINT/SIGTERM); then the
// windowed start-up (app/application.hpp).
//
// SIGINT and SIGTERM are caught (and blocked on the main thread) first thing and turned into a stop
// request by one watcher thread (a watcher that cannot start ends the start-up with status 1 and a
// line saying so, before anything else has started); in every mode a stop leads to the orderly exit:
// stopping set, members shut down in parallel, single-instance lock released. A quit from the window
// asks for the same stop (app/application.cpp), so every wait of the stack wakes at it as at a
// signal. A start-up that fails after the stack has started stops its members before it ends with
// its status. The same watcher ends the process itself, after stopping the members' process groups,
// when the orderly exit has not ended it within its bound (a main thread blocked in a system call),
// counted from the signal or from the window's quit (app/application.cpp), or at a second signal
// (stack/stop_request.hpp). The members are spawned from a thread of their own with a parent-death
// signal, so that they end with the process however it ends. Every stop also ends the tool runs
// under way (their groups get SIGTERM, and no run starts from then on), and every exit kills what is
// left of their groups once their grace has passed, before it returns.

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "app/application.hpp"
#include "app_identity.hpp"
#include "core/app_support_dir.hpp"
#include "core/running_bundle.hpp"
#include "install_guard/guard.hpp"
#include "stack/files.hpp"
#include "stack/members.hpp"
#include "stack/power_supervisor.hpp"
#include "stack/stop_request.hpp"
#include "stack/supervisor.hpp"
#include "state/key_value_store.hpp"
#include "tarn_runtime_manager/process_table.hpp"
#include "tarn_runtime_manager/singleton_lock.hpp"
#include "tf/diag.hpp"
#include "tf/encoding.hpp"
#include "tf/http.hpp"
#include "tf/platform/app_activation.hpp"
#include "tf/platform/bounded_run.hpp"
#include "tf/platform/lasting_spawner.hpp"

namespace tallowfinch::app {
namespace {

namespace fs = std::filesystem;
namespace trm = tarn_runtime_manager;

// Stops what this launch started and lets the lock go: the orderly exit of every mode. The tools
// the stop ended have had their grace meanwhile; what is left of them is killed last.
int orderly_exit(stack::StackSupervisor& supervisor, const fs::path& lock_path, const core::Executor& executor) {
  stack::mark_stack_stopping(supervisor);
  stack::shutdown_stack(supervisor, executor);
  trm::release_singleton_lock(lock_path);
  tf::platform::ToolRuns::process().finish();
  return 0;
}

#ifdef TF_TEST_HOOKS
// Test builds only: the main thread blocked in a system call that never returns (a read of a pipe
// that nobody writes), as a start-up blocked on a file would be, to show that a stop is obeyed all
// the same.
void block_main_thread_for_tests() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return;
  tf::diag::line("test hook: the main thread blocks in a read that never returns");
  char byte = 0;
  while (::read(fds[0], &byte, 1) != 0) {
  }
}
#endif

std::string pid_list_text(const std::vector<std::uint32_t>& pids) {
  std::string out = "[";
  for (std::size_t i = 0; i < pids.size(); ++i) {
    if (i > 0) out += ", ";
    out += std::to_string(pids[i]);
  }
  return out + "]";
}

// The windowed start-up (shared state, shell, context, event loop, exit handler) with what it needs
// of the stack. Returns the process's exit status.
int run_windowed_startup(const std::shared_ptr<stack::StackSupervisor>& supervisor, const fs::path& support_dir,
                         const fs::path& lock_path, const core::Executor& executor) {
  StackHooks hooks;
  hooks.start_power_supervisor = [supervisor, support_dir] { stack::start_power_supervisor(supervisor, support_dir); };
  hooks.mark_stack_stopping = [supervisor] { stack::mark_stack_stopping(*supervisor); };
  hooks.shutdown_stack = [supervisor, executor] { stack::shutdown_stack(*supervisor, executor); };
  hooks.release_singleton_lock = [lock_path] { trm::release_singleton_lock(lock_path); };
  hooks.on_stop_requested = [](std::function<void()> callback) { stack::on_stop_requested(std::move(callback)); };
  hooks.request_quit = [] { stack::request_quit(); };
#ifdef TF_TEST_HOOKS
  // Test builds only: the exit's first step blocks for good, as a blocked exit on the main thread
  // would, to show that a quit from the window is bounded all the same.
  if (core::env_switch_active(core::process_env(), "TF_TEST_BLOCK_EXIT")) {
    hooks.mark_stack_stopping = [mark = std::move(hooks.mark_stack_stopping)] {
      mark();
      block_main_thread_for_tests();
    };
  }
#endif
  return run_application(std::move(hooks));
}

}  // namespace

int app_main() {
  // First thing: SIGINT and SIGTERM only ever reach the watcher from here on, and the watcher
  // hears them from now on. Every member inherits PYTHONDONTWRITEBYTECODE; it is set before any
  // thread of ours exists (setenv is not safe while other threads may read the environment).
  // Without the watcher a stop signal would never be heard: the start-up ends here, before
  // anything has started, with the signals' default actions back.
  stack::prepare_termination_signals();
  ::setenv("PYTHONDONTWRITEBYTECODE", "1", 1);
  // The HTTP library's set-up, which it asks for before any other thread runs: done lazily by a
  // background task, it could meet the process's end (a quit during the launch's probe).
  tf::http::initialize();
  // A stop, however it is asked, ends the tools under way (the launch's reaper, the install
  // guard's search, a probe), as it wakes every wait of the stack.
  stack::end_tool_runs_at_stop(tf::platform::ToolRuns::process());
  const core::Executor executor = core::Executor::pools();
  if (auto watching = stack::start_signal_watcher(executor); !watching) {
    tf::diag::log("cannot start: the signal watcher did not start ({}), so SIGINT and SIGTERM could not stop the stack",
                  watching.error());
    return 1;
  }
  const core::EnvLookup env = core::process_env();
  // The members end with the application, however it ends: they are spawned with a parent-death
  // signal from a thread that lives as long as the process. Without that thread they are spawned
  // as before and only the next launch's reaper stops what a crash leaves behind.
  auto member_context = stack::live_member_context();
  {
    auto spawner = std::make_shared<tf::platform::LastingSpawner>();
    if (executor.start_thread("tf-spawner", [spawner] { spawner->serve(); })) {
      member_context.spawner = std::move(spawner);
    } else {
      tf::diag::line("members will outlive a crash of this launch: no thread to spawn them from");
    }
  }

  // Application Support folder.
  const fs::path support_dir = core::app_support_dir();
  {
    std::error_code ec;
    fs::create_directories(support_dir, ec);
  }

  // Single-instance hand-over.
  const fs::path lock_path = support_dir / "instance.lock";
  const auto bundle = core::running_bundle_path();
  if (auto holder = trm::acquire_singleton_lock(lock_path)) {
    tf::diag::log("another instance is already running (pid {}) — activating it and exiting without touching anything",
                  *holder);
    // Bring the running copy to the front: it owns the application id on the session bus. Any
    // failure (no bus, no answer) is ignored.
    if (bundle) (void)tf::platform::request_activation(kAppIdentifier);
    return 0;
  }

  // Install guard (skipped with TF_SKIP_INSTALL_CHECKS=1 or TF_STACK_ONLY=1, and when not
  // running from a bundle). After a move it releases the lock, starts the relaunch and exits 0.
  // A stop heard meanwhile closes its dialog and ends the launch here: nothing else has started.
  install_guard::run_install_guard(lock_path, bundle, [] { return stack::stop_requested(); });
  if (stack::stop_requested()) {
    trm::release_singleton_lock(lock_path);
    tf::platform::ToolRuns::process().finish();
    return 0;
  }

  // Startup reaper.
  if (bundle) {
    auto reaped = trm::reap_stale_bundle_processes(tf::path_text(*bundle));
    if (!reaped.empty()) {
      tf::diag::log("startup reaper: stopped {} stale bundle process(es) from a prior run: {}", reaped.size(),
                    pid_list_text(reaped));
    }
  }

  // Stack start.
  stack::StackStart started = stack::start_stack(member_context);
  const auto& supervisor = started.supervisor;
#ifdef TF_TEST_HOOKS
  if (core::env_switch_active(env, "TF_TEST_BLOCK_MAIN_THREAD")) block_main_thread_for_tests();
#endif

  // Collision probe: the probe decides, without clean-up (unless a signal asked to stop).
  if (core::env_switch_active(env, "TF_COLLISION_PROBE")) {
    if (stack::stop_requested()) orderly_exit(*supervisor, lock_path, executor);
    // exit() rather than return: the members' handles must not be destroyed on the way out.
    std::exit(started.collisions.empty() ? 0 : 2);
  }
  if (stack::stop_requested()) return orderly_exit(*supervisor, lock_path, executor);

  // Stack-only: supervise headless until a signal.
  if (core::env_switch_active(env, "TF_STACK_ONLY")) {
    stack::start_power_supervisor(supervisor, support_dir);
    tf::diag::line("TF_STACK_ONLY=1 — supervising stack headless");
    while (!stack::wait_for_stop(std::chrono::seconds(3600))) {
    }
    return orderly_exit(*supervisor, lock_path, executor);
  }

  return run_windowed_startup(supervisor, support_dir, lock_path, executor);
}

}  // namespace tallowfinch::app

int main() { return tallowfinch::app::app_main(); }
