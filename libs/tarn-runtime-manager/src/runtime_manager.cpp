/*
 * Launches a child runtime, records it in the run directory's lock file, and keeps it through a
 * RuntimeHandle until it is stopped. start first deals with an earlier record: it TERMs the
 * process named there only when that process is proven to be the recorded runtime. It then spawns
 * the new child as leader of its own process group, with a fresh instance id, and writes the lock
 * file; a failed write kills the child again. A handle signals the group through the child's pid
 * and calls before_reap ahead of every reap. Helpers supply a free loopback port, the runtime's
 * environment, arguments and working folder.
 */
#include "tarn_runtime_manager/runtime_manager.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <system_error>

#include "tf/encoding.hpp"
#include "tf/time.hpp"
#include "tf/unique_fd.hpp"
#include "tf/uuid.hpp"

namespace tarn_runtime_manager {
namespace fs = std::filesystem;
namespace platform = tf::platform;

namespace {

constexpr auto kPollInterval = std::chrono::milliseconds(30);

// The recorded path is canonicalised when possible and otherwise used as written. A recorded
// symlink "/opt/bin/r" pointing to "/opt/lib/r" therefore matches an executable reported as
// "/opt/lib/r".
bool same_file_path(const fs::path& a, const fs::path& b) {
  std::error_code ec;
  fs::path canonical_b = fs::canonical(b, ec);
  if (ec) canonical_b = b;
  return a == canonical_b || a == b;
}

// Whether the live process is the runtime an old lock file recorded: its executable is the
// recorded binary, or its environment carries the recorded instance id. A pid that has been
// reused by an unrelated program passes neither.
bool is_recorded_runtime(pid_t pid, const RuntimeLockfile& old) {
  // An empty recorded field can prove nothing, so its test is skipped. When both fields are empty,
  // no leftover is ever stopped.
  if (!old.binary_path.empty()) {
    if (auto exe = platform::process_executable(pid); exe && same_file_path(*exe, old.binary_path)) return true;
  }
  if (!old.runtime_instance_id.empty() &&
      platform::process_environment_has(pid, kInstanceIdVariable, old.runtime_instance_id)) {
    return true;
  }
  return false;
}

void stop_leftover(const RuntimeLockfile& old) {
  auto pid = platform::as_foreign_pid(old.pid);
  // A pid that is not alive, or that as_foreign_pid refuses, needs no stop; the caller still
  // removes the old file.
  if (!pid || !pid_alive(old.pid)) return;
  if (!is_recorded_runtime(*pid, old)) return;
  platform::send_signal(*pid, SIGTERM);  // not waited for
}

}  // namespace

// ---- RuntimeManager ------------------------------------------------------------------------------

tf::Result<RuntimeHandle, tf::IoError> RuntimeManager::start(const fs::path& run_dir, const RuntimeSpec& spec) {
  std::error_code ec;
  // This also succeeds when the folder already exists.
  fs::create_directories(run_dir, ec);
  if (ec) return tf::err(tf::IoError::from_errno(ec.value()));

  const fs::path lock_path = run_dir / kLockfileName;
  // A lock file that cannot be read or parsed is left in place; the atomic write below replaces
  // it.
  if (auto old = RuntimeLockfile::read(lock_path)) {
    stop_leftover(*old);
    // A failed removal is ignored; ec is only a sink here.
    fs::remove(lock_path, ec);
  }

  // Each start gets a new id, so a later start can recognise this process through its environment
  // even when its executable cannot be matched.
  const std::string instance_id = tf::uuid_v4();
  platform::SpawnOptions options;
  options.program = spec.binary;
  options.args = spec.args;
  options.env = spec.env;
  options.env.emplace_back(kInstanceIdVariable, instance_id);
  options.working_dir = spec.working_dir;
  options.new_process_group = true;
  auto child = spec.spawner ? spec.spawner->spawn(std::move(options)) : platform::spawn(options);
  if (!child) return tf::err(std::move(child).error());

  const auto pid = static_cast<std::uint32_t>(child->pid());
  RuntimeLockfile record{.pid = pid,
                         .port = spec.port,
                         .binary_path = spec.binary_path,
                         .app_version = spec.app_version,
                         .started_at = tf::now_rfc3339_utc_millis(),
                         .runtime_instance_id = instance_id};
  // The record is written only after the spawn, because only then is the pid known.
  if (auto written = record.write(lock_path); !written) {
    // Nothing could find this runtime again, so it does not outlive the failed start.
    kill_process_group(pid, SIGKILL);
    (void)child->kill();
    (void)child->wait();
    return tf::err(std::move(written).error());
  }

  RuntimeHandle handle;
  handle.base_url = "http://127.0.0.1:" + std::to_string(spec.port);
  handle.health_path = spec.health_path;
  handle.lockfile = lock_path;
  handle.pid = pid;
  handle.port = spec.port;
  // The handle takes the child only after the lock file exists, so a returned handle always has a
  // record to remove at shutdown.
  handle.child_ = std::move(child).value();
  handle.before_reap_ = spec.before_reap;
  return handle;
}

// ---- RuntimeHandle -------------------------------------------------------------------------------

RuntimeHandle::RuntimeHandle(RuntimeHandle&& other) noexcept
    : base_url(std::move(other.base_url)),
      health_path(std::move(other.health_path)),
      lockfile(std::move(other.lockfile)),
      pid(other.pid),
      port(other.port),
      child_(std::move(other.child_)),
      before_reap_(std::move(other.before_reap_)),
      moved_from_(std::exchange(other.moved_from_, true)) {
  // Resetting the source's optional leaves it without a child, and the exchanged flag makes its
  // destructor do nothing.
  other.child_.reset();
}

RuntimeHandle& RuntimeHandle::operator=(RuntimeHandle&& other) noexcept {
  if (this != &other) {
    // This handle's own runtime is stopped first. The flag is then taken from other, so a
    // moved-from handle that is assigned a live one becomes live again.
    shutdown();
    base_url = std::move(other.base_url);
    health_path = std::move(other.health_path);
    lockfile = std::move(other.lockfile);
    pid = other.pid;
    port = other.port;
    child_ = std::move(other.child_);
    other.child_.reset();
    before_reap_ = std::move(other.before_reap_);
    moved_from_ = std::exchange(other.moved_from_, true);
  }
  return *this;
}

RuntimeHandle::~RuntimeHandle() { shutdown(); }

bool RuntimeHandle::is_alive() {
  if (!child_) return pid_alive(pid);
  // has_ended answers none when it cannot tell, and the test falls back to the pid; false means
  // the child still runs.
  auto ended = child_->has_ended();
  if (!ended) return pid_alive(pid);
  if (!*ended) return true;
  // The leader is a zombie until reaped, so its group id still names only its own group: what
  // it left behind there is told to stop before the group id can be reused.
  kill_process_group(pid, SIGTERM);
  // before_reap runs while the pid still names our unreaped child.
  if (before_reap_) before_reap_(pid);
  (void)child_->wait();
  // Once the child has been reaped it is released, so has_child turns false and shutdown only
  // removes the lock file.
  child_.reset();
  return false;
}

void RuntimeHandle::shutdown_with_timeout(std::chrono::milliseconds timeout) {
  // A moved-from handle leaves the lock file alone; it belongs to the handle that took the
  // runtime.
  if (moved_from_) return;
  if (child_) {
    // The child is taken out of the handle first, so the handle holds none whichever way the loop
    // ends.
    platform::Child child = std::move(*child_);
    child_.reset();
    kill_process_group(pid, SIGTERM);
    // With shutdown's 3 s, the loop polls about 100 times, 30 ms apart, before sending KILL.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      if (std::chrono::steady_clock::now() >= deadline) {
        kill_process_group(pid, SIGKILL);
        (void)child.kill();
        break;
      }
      auto ended = child.has_ended();
      // An unknown state ends the wait just as an ended child does, and the child is then reaped.
      if (!ended || *ended) break;
      platform::sleep_for(kPollInterval);
    }
    if (before_reap_) before_reap_(pid);
    (void)child.wait();
  }
  std::error_code ec;
  // The lock file is removed even when there was no child; a removal error is ignored.
  fs::remove(lockfile, ec);
}

// ---- helpers -------------------------------------------------------------------------------------

void kill_process_group(std::uint32_t pgid, int signal) {
  if (auto group = platform::as_pid(pgid)) platform::signal_process_group(*group, signal);
}

tf::Result<std::uint16_t, tf::IoError> allocate_free_port() {
  // SOCK_CLOEXEC keeps the probe socket out of any child spawned meanwhile.
  tf::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return tf::err(tf::IoError::last());
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a port, and getsockname reads back the one it picked. The
  // descriptor closes on return, so the port is held only while this function runs.
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return tf::err(tf::IoError::last());
  }
  // The port arrives in network byte order; ntohs turns it into a host value, e.g. 11500.
  return static_cast<std::uint16_t>(ntohs(addr.sin_port));
}

std::vector<std::pair<std::string, std::string>> runtime_private_env(std::uint16_t port, const fs::path& models_dir) {
  return {{"OLLAMA_HOST", "127.0.0.1:" + std::to_string(port)}, {"OLLAMA_MODELS", tf::path_text(models_dir)}};
}

namespace {
bool is_fake_runtime(const fs::path& executable) {
  // The text is matched anywhere in the path, e.g. "/tmp/fake_ollama.py" or "/fake_ollama/bin/x".
  return tf::path_text(executable).find("fake_ollama") != std::string::npos;
}
}  // namespace

std::optional<fs::path> runtime_working_dir(const fs::path& executable) {
  // The fake runtime gets no working folder and runs in the parent's.
  if (is_fake_runtime(executable)) return std::nullopt;
  fs::path parent = executable.parent_path();
  if (parent.empty()) return std::nullopt;
  return parent;
}

std::vector<std::string> runtime_process_args(const fs::path& executable, std::uint16_t port) {
  // The fake runtime's only argument is its port as decimal text, e.g. {"11500"}.
  if (is_fake_runtime(executable)) return {std::to_string(port)};
  return {"serve"};
}

}  // namespace tarn_runtime_manager
