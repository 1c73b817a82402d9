#include "tf/platform/lasting_spawner.hpp"

#include <cerrno>
#include <new>
#include <utility>

namespace tf::platform {

void LastingSpawner::serve() {
  for (;;) {
    std::shared_ptr<Request> request;
    {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [this] { return !queue_.empty(); });
      request = std::move(queue_.front());
      queue_.pop_front();
    }
    // Nothing may leave this thread by an exception (it would end the process): memory that runs
    // out while the spawn is prepared is that spawn's error.
    std::optional<Result<Child, IoError>> result;
    try {
      result.emplace(platform::spawn(request->options));
    } catch (const std::bad_alloc&) {
      result.emplace(err(IoError::from_errno(ENOMEM)));
    }
    {
      std::lock_guard lock(mutex_);
      request->result = std::move(result);
    }
    changed_.notify_all();
  }
}

Result<Child, IoError> LastingSpawner::spawn(SpawnOptions options) {
  auto request = std::make_shared<Request>();
  request->options = std::move(options);
  request->options.end_with_parent = true;
  std::unique_lock lock(mutex_);
  queue_.push_back(request);
  changed_.notify_all();
  changed_.wait(lock, [&request] { return request->result.has_value(); });
  return std::move(*request->result);
}

}  // namespace tf::platform
