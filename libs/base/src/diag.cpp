#include "tf/diag.hpp"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <string>

namespace tf::diag {
namespace {
std::atomic<Sink> g_sink{nullptr};
std::atomic<void*> g_context{nullptr};

std::string full_line(std::string_view text) {
  std::string full;
  full.reserve(text.size() + 16);
  full.append("[tallowfinch] ").append(text).push_back('\n');
  return full;
}

}  // namespace

void line(std::string_view text) {
  const std::string full = full_line(text);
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

bool line_within(std::string_view text, std::chrono::milliseconds bound) {
  const std::string full = full_line(text);
  if (Sink sink = g_sink.load()) {
    sink(full, g_context.load());
    return true;
  }
  // Ready to write means room for at least one small write (a pipe takes up to PIPE_BUF bytes at
  // once); a line longer than that, or a writer that fills the room first, may still wait.
  const auto deadline = std::chrono::steady_clock::now() + bound;
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd out{STDERR_FILENO, POLLOUT, 0};
    const int ready = ::poll(&out, 1, static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0)));
    if (ready < 0 && errno == EINTR) continue;
    // A pipe without a reader (POLLERR) would answer the write with SIGPIPE: nothing is written.
    if (ready <= 0 || (out.revents & (POLLOUT | POLLERR | POLLHUP | POLLNVAL)) != POLLOUT) return false;
    break;
  }
  ssize_t n;
  while ((n = ::write(STDERR_FILENO, full.data(), full.size())) < 0 && errno == EINTR) {
  }
  return n == static_cast<ssize_t>(full.size());
}

void set_sink_for_tests(Sink sink, void* context) {
  g_context.store(context);
  g_sink.store(sink);
}

}  // namespace tf::diag
