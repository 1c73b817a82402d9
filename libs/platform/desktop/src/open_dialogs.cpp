#include "tf/platform/open_dialogs.hpp"

#include <utility>

namespace tf::platform {

std::size_t OpenDialogs::close_all() {
  // Taken out first: a closer forgets its own dialog, and may open nothing that this call would
  // then have to close.
  auto closers = std::exchange(closers_, {});
  for (auto& [id, close] : closers) close();
  return closers.size();
}

std::size_t OpenDialogs::add(std::function<void()> close_as_cancelled) {
  const std::size_t id = next_id_++;
  closers_.emplace(id, std::move(close_as_cancelled));
  return id;
}

void OpenDialogs::forget(std::size_t id) { closers_.erase(id); }

}  // namespace tf::platform
