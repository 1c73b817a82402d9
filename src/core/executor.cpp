#include "core/executor.hpp"

#include <system_error>
#include <thread>

#include "tf/diag.hpp"
#include "tf/platform/thread_name.hpp"

namespace tallowfinch::core {

std::string RunFailure::text() const {
  switch (kind) {
    case Kind::timed_out: return "task did not answer within its budget";
    case Kind::dropped: return "task cancelled before it ran";
    case Kind::not_started: return "task could not start: " + detail;
    case Kind::failed: return detail.empty() ? std::string("task failed") : "task failed: " + detail;
  }
  return "task failed";
}

tf::Status<std::string> start_named_thread(std::string name, std::function<void()> body) {
  try {
    std::thread([name, body = std::move(body)] {
      tf::platform::set_current_thread_name(name);
      body();
    }).detach();
    return tf::Unit{};
  } catch (const std::system_error& e) {
    tf::diag::log("{} not started: {}", name, e.what());
    return tf::err(std::string(e.what()));
  }
}

}  // namespace tallowfinch::core
