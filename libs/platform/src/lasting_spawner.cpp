#include "tf/platform/lasting_spawner.hpp"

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
    auto result = platform::spawn(request->options);
    {
      std::lock_guard lock(mutex_);
      request->result.emplace(std::move(result));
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
