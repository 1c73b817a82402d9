#include "tf/diag.hpp"

#include <unistd.h>

#include <atomic>
#include <string>

namespace tf::diag {
namespace {
std::atomic<Sink> g_sink{nullptr};
std::atomic<void*> g_context{nullptr};
}  // namespace

void line(std::string_view text) {
  std::string full;
  full.reserve(text.size() + 16);
  full.append("[tallowfinch] ").append(text).push_back('\n');
  if (Sink sink = g_sink.load()) {
    sink(full, g_context.load());
    return;
  }
  const char* p = full.data();
  size_t left = full.size();
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
}

void set_sink_for_tests(Sink sink, void* context) {
  g_context.store(context);
  g_sink.store(sink);
}

}  // namespace tf::diag
