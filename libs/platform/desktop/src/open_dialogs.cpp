#include "tf/platform/open_dialogs.hpp"

#include <map>
#include <utility>

namespace tf::platform {
namespace {

// Touched only on the main loop's thread.
struct OpenDialogs {
  std::size_t next_id = 1;
  std::map<std::size_t, std::function<void()>> closers;
};

OpenDialogs& open_dialogs() {
  static OpenDialogs dialogs;
  return dialogs;
}

}  // namespace

std::size_t close_open_dialogs() {
  // Taken out first: a closer forgets its own dialog, and may open nothing that this call would
  // then have to close.
  auto closers = std::exchange(open_dialogs().closers, {});
  for (auto& [id, close] : closers) close();
  return closers.size();
}

namespace detail {

std::size_t register_open_dialog(std::function<void()> close_as_cancelled) {
  auto& dialogs = open_dialogs();
  const std::size_t id = dialogs.next_id++;
  dialogs.closers.emplace(id, std::move(close_as_cancelled));
  return id;
}

void forget_open_dialog(std::size_t id) { open_dialogs().closers.erase(id); }

}  // namespace detail
}  // namespace tf::platform
