#pragma once
// Spawns the children that must end with the process (SpawnOptions::end_with_parent) from one
// thread that lives as long as the process. A parent-death signal follows the thread that forked
// the child, not the process: a child spawned from a pool thread or a short-lived thread would be
// stopped when that thread ends. Through a LastingSpawner the asking thread may end at any time.
//
// The thread is the caller's to start (with its own policy for a start that fails): run `serve`
// on it, and hand the spawner on only once that thread has started, since `spawn` waits for it.
//
//   auto spawner = std::make_shared<LastingSpawner>();
//   if (start_thread("tf-spawner", [spawner] { spawner->serve(); })) context.spawner = spawner;
//   ...
//   auto child = spawner->spawn(options);  // from any other thread

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include "tf/io_error.hpp"
#include "tf/platform/process.hpp"
#include "tf/result.hpp"

namespace tf::platform {

class LastingSpawner {
 public:
  // The thread's body: spawns what is asked, in order, and never returns.
  [[noreturn]] void serve();

  // Spawns `options` with end_with_parent set on the serving thread and waits for the result (a
  // fork and the exec's outcome). Never call it from the serving thread itself.
  Result<Child, IoError> spawn(SpawnOptions options);

 private:
  struct Request {
    SpawnOptions options;
    std::optional<Result<Child, IoError>> result;
  };
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::shared_ptr<Request>> queue_;
};

}  // namespace tf::platform
