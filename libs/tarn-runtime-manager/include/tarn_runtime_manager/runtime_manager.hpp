#pragma once
// Child runtimes: processes that serve on a loopback port (the model runtime and the engine's
// members). `RuntimeManager::start` launches one inside a run directory of its own, first stopping
// a leftover copy recorded there, and records the new process in the directory's "runtime.lock".
// The returned `RuntimeHandle` owns the child: it tells whether it still runs and stops it
// together with its whole process group (TERM, up to the timeout of 30 ms polls, then KILL).
//
// Nothing here holds a lock or starts a thread; a handle is used by one thread at a time.
//
//   RuntimeSpec spec{.binary = exe, .args = {"serve"}, .env = {...}, .binary_path = exe.string(),
//                    .app_version = "0.1.0", .health_path = "/api/version", .port = port};
//   auto handle = RuntimeManager::start(run_dir, spec);
//   if (!handle) tf::diag::log("FAILED to start {}: {}", name, handle.error().display());
//   ...
//   handle->shutdown();  // or let it go out of scope

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tarn_runtime_manager/lockfile.hpp"
#include "tarn_runtime_manager/process_table.hpp"
#include "tarn_runtime_manager/singleton_lock.hpp"
#include "tf/io_error.hpp"
#include "tf/platform/lasting_spawner.hpp"
#include "tf/platform/process.hpp"
#include "tf/result.hpp"

namespace tarn_runtime_manager {

// The variable through which every started runtime learns the id of its start.
inline constexpr const char* kInstanceIdVariable = "TARNKIT_RUNTIME_INSTANCE_ID";
// The lock file's name inside a run directory.
inline constexpr const char* kLockfileName = "runtime.lock";

struct RuntimeSpec {
  std::filesystem::path binary;                          // the executable to run
  std::vector<std::string> args;                         // its arguments, in order
  std::vector<std::pair<std::string, std::string>> env;  // set on top of the inherited environment, in order
  std::string binary_path;                               // the executable's path as text (for the lock file)
  std::string app_version;                               // copied into the lock file
  std::string health_path;                               // carried into the handle
  std::optional<std::filesystem::path> working_dir;      // absent: the parent's
  std::uint16_t port = 0;                                // written into the lock file and the handle
  // Spawns the child so that it ends with the application, however the application ends (a
  // parent-death signal, from a thread that lives as long as the process). None: the child is
  // spawned on the calling thread and outlives a crash of the application.
  std::shared_ptr<tf::platform::LastingSpawner> spawner = nullptr;
  // Called with the child's pid just before the handle reaps it (after the child was seen to end,
  // or at the shutdown), while the pid still names our child: from the reap on the system may give
  // it to another process. Lets a copy of the pid that another thread reads without a lock (to
  // signal the group) be cleared first. Carried into the handle.
  std::function<void(std::uint32_t pid)> before_reap = nullptr;
};

class RuntimeHandle {
 public:
  std::string base_url;            // "http://127.0.0.1:" + port
  std::string health_path;         // from the RuntimeSpec
  std::filesystem::path lockfile;  // run directory / "runtime.lock"
  std::uint32_t pid = 0;           // the child's pid, kept after the child is gone
  std::uint16_t port = 0;          // from the RuntimeSpec

  RuntimeHandle(RuntimeHandle&& other) noexcept;
  // Shuts down the runtime this handle holds, then takes the other's.
  RuntimeHandle& operator=(RuntimeHandle&& other) noexcept;
  RuntimeHandle(const RuntimeHandle&) = delete;
  RuntimeHandle& operator=(const RuntimeHandle&) = delete;
  // Performs shutdown(); a moved-from handle does nothing.
  ~RuntimeHandle();

  // Whether the runtime still runs. When the child has ended by itself, TERM goes to what is
  // left of its process group before the child is reaped and released; from then on the answer
  // comes from pid_alive(pid).
  bool is_alive();

  // TERM to the process group, polls every 30 ms until the child ends or the timeout passes,
  // then KILL to the group; reaps the child and removes the lock file. Without a child (already
  // released or shut down) it only removes the lock file.
  void shutdown_with_timeout(std::chrono::milliseconds timeout);
  void shutdown() { shutdown_with_timeout(std::chrono::seconds(3)); }

  // Whether the handle still holds its child (not yet seen to end, not yet shut down).
  bool has_child() const { return child_.has_value(); }

 private:
  friend class RuntimeManager;
  RuntimeHandle() = default;
  std::optional<tf::platform::Child> child_;
  std::function<void(std::uint32_t)> before_reap_;
  bool moved_from_ = false;
};

class RuntimeManager {
 public:
  // Creates the run directory, stops a leftover runtime recorded in its "runtime.lock" (only a
  // process proven to be that runtime: its executable is the recorded binary, or its environment
  // carries the recorded instance id), spawns the child as the leader of a new process group with
  // TARNKIT_RUNTIME_INSTANCE_ID set to a fresh UUID, and writes "runtime.lock" atomically. Does
  // not wait for readiness. When the lock file cannot be written the child is stopped and the
  // error returned.
  static tf::Result<RuntimeHandle, tf::IoError> start(const std::filesystem::path& run_dir, const RuntimeSpec& spec);
};

// TERM or KILL ("-TERM" / "-KILL" in the tool's words) to the process group led by pgid, through
// kill(2) on the negative group id. Refuses group ids of 1 or less and our own group.
void kill_process_group(std::uint32_t pgid, int signal);

// A loopback port that is free at this moment: bind 127.0.0.1:0, read the port, close.
tf::Result<std::uint16_t, tf::IoError> allocate_free_port();

// ("OLLAMA_HOST", "127.0.0.1:<port>") and ("OLLAMA_MODELS", models folder as text), in this order.
std::vector<std::pair<std::string, std::string>> runtime_private_env(std::uint16_t port,
                                                                     const std::filesystem::path& models_dir);
// None when the path's text contains "fake_ollama"; otherwise the executable's folder (none when
// the path has no parent).
std::optional<std::filesystem::path> runtime_working_dir(const std::filesystem::path& executable);
// {"<port>"} when the path's text contains "fake_ollama"; otherwise {"serve"}.
std::vector<std::string> runtime_process_args(const std::filesystem::path& executable, std::uint16_t port);

}  // namespace tarn_runtime_manager
