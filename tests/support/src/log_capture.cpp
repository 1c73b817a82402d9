/*
 * Routes the diagnostic log to a process-wide list of lines while a LogCapture exists; only one
 * can be active at a time, and lines, text and clear read or reset that list under its mutex.
 */
#include "tf/testing/log_capture.hpp"

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <string_view>

#include "tf/diag.hpp"

namespace tf::testing {
namespace {

// Lives as long as the process: a thread that logs just after a capture ended still finds
// something to write into.
struct Captured {
  std::mutex mutex;
  std::vector<std::string> lines;
};

Captured& captured() {
  static auto* c = new Captured;
  return *c;
}

std::atomic<bool> g_capturing{false};

void sink(std::string_view line, void* context) {
  auto* c = static_cast<Captured*>(context);
  std::lock_guard lock(c->mutex);
  c->lines.emplace_back(line);
}

}  // namespace

LogCapture::LogCapture() {
  // A second capture throws before touching the sink, leaving the first one in place.
  if (g_capturing.exchange(true)) throw std::logic_error("another LogCapture is already active");
  clear();
  tf::diag::set_sink_for_tests(&sink, &captured());
}

LogCapture::~LogCapture() { stop(); }

void LogCapture::stop() {
  // Repeated calls, as from the destructor after an explicit stop, do nothing.
  if (!active_) return;
  active_ = false;
  tf::diag::set_sink_for_tests(nullptr, nullptr);
  g_capturing.store(false);
}

std::vector<std::string> LogCapture::lines() const {
  std::lock_guard lock(captured().mutex);
  return captured().lines;
}

std::string LogCapture::text() const {
  std::string out;
  // Lines are joined as captured, with no separator added.
  for (const auto& l : lines()) out += l;
  return out;
}

void LogCapture::clear() {
  std::lock_guard lock(captured().mutex);
  captured().lines.clear();
}

}  // namespace tf::testing
