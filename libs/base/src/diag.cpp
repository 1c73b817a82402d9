#include "tf/diag.hpp"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>

namespace tf::diag {
namespace {
std::atomic<Sink> g_sink{nullptr};
std::atomic<void*> g_context{nullptr};

constexpr std::string_view kPrefix = "[tallowfinch] ";
constexpr std::string_view kCut = "…";

std::string full_line(std::string_view text) {
  std::string full;
  full.reserve(text.size() + 16);
  full.append(kPrefix).append(text).push_back('\n');
  return full;
}

// Writes all of `bytes` to `fd`, going on after a signal or a part; false at any other failure.
bool write_whole(int fd, std::string_view bytes) noexcept {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Whether standard error has room for a write within `bound` (none: at once). Ready means room for
// at least one small write (a pipe takes up to PIPE_BUF bytes at once). A pipe without a reader
// (POLLERR) would answer a write with SIGPIPE: it is never ready.
bool stderr_ready(std::chrono::milliseconds bound) noexcept {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd out{STDERR_FILENO, POLLOUT, 0};
    const int ready = ::poll(&out, 1, static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0)));
    if (ready < 0 && errno == EINTR) continue;
    return ready > 0 && (out.revents & (POLLOUT | POLLERR | POLLHUP | POLLNVAL)) == POLLOUT;
  }
}

// One write of at most PIPE_BUF bytes that standard error takes whole at once, or none.
bool write_at_once(std::string_view bytes) noexcept {
  if (!stderr_ready(std::chrono::milliseconds(0))) return false;
  struct stat st {};
  if (::fstat(STDERR_FILENO, &st) != 0) return false;
  // A file takes what it is given without waiting.
  if (S_ISREG(st.st_mode)) return write_whole(STDERR_FILENO, bytes);
  if (S_ISSOCK(st.st_mode)) {
    ssize_t n;
    while ((n = ::send(STDERR_FILENO, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL)) < 0 && errno == EINTR) {
    }
    return n == static_cast<ssize_t>(bytes.size());
  }
  // A pipe or a terminal: opened anew, the same pipe gets a description of its own that does not
  // wait, while standard error's own (shared with whoever else writes it) keeps waiting. Another
  // writer may have filled the room seen above by now: the write then fails instead of waiting,
  // and a pipe takes a write of at most PIPE_BUF bytes whole or not at all.
  int fd;
  while ((fd = ::open("/proc/self/fd/2", O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY)) < 0 && errno == EINTR) {
  }
  if (fd < 0) {
    // No reader (ENXIO): nothing is written. Without /proc, standard error itself is written: the
    // room seen above takes the line unless another writer filled it in between.
    return errno != ENXIO && write_whole(STDERR_FILENO, bytes);
  }
  ssize_t n;
  while ((n = ::write(fd, bytes.data(), bytes.size())) < 0 && errno == EINTR) {
  }
  ::close(fd);
  return n == static_cast<ssize_t>(bytes.size());
}

}  // namespace

void line(std::string_view text) {
  const std::string full = full_line(text);
  if (Sink sink = g_sink.load()) {
    sink(full, g_context.load());
    return;
  }
  (void)write_whole(STDERR_FILENO, full);
}

bool line_within(std::string_view text, std::chrono::milliseconds bound) {
  const std::string full = full_line(text);
  if (Sink sink = g_sink.load()) {
    sink(full, g_context.load());
    return true;
  }
  // A line longer than the room seen, or a writer that fills the room first, may still wait.
  if (!stderr_ready(bound)) return false;
  ssize_t n;
  while ((n = ::write(STDERR_FILENO, full.data(), full.size())) < 0 && errno == EINTR) {
  }
  return n == static_cast<ssize_t>(full.size());
}

bool line_at_once(std::string_view text) noexcept {
  // Made in place: a line that cannot be written costs no memory.
  char full[PIPE_BUF];
  constexpr std::size_t kRoom = sizeof full - kPrefix.size() - 1;
  std::size_t size = std::min(text.size(), kRoom);
  if (size < text.size()) {
    size = kRoom - kCut.size();
    // Not inside a character: back to the start of the one cut.
    while (size > 0 && (static_cast<unsigned char>(text[size]) & 0xC0) == 0x80) --size;
  }
  char* at = std::copy(kPrefix.begin(), kPrefix.end(), full);
  at = std::copy_n(text.data(), size, at);
  if (size < text.size()) at = std::copy(kCut.begin(), kCut.end(), at);
  *at++ = '\n';
  const std::string_view bytes(full, static_cast<std::size_t>(at - full));
  if (Sink sink = g_sink.load()) {
    try {
      sink(bytes, g_context.load());
      return true;
    } catch (...) {
      return false;
    }
  }
  return write_at_once(bytes);
}

std::string with_thousands(std::uint64_t n) {
  std::string digits = std::to_string(n);
  std::string out;
  out.reserve(digits.size() + digits.size() / 3);
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) out.push_back(',');
    out.push_back(digits[i]);
  }
  return out;
}

Throttle::Throttle(Now now, Writer write)
    : now_(now ? std::move(now) : Now([] { return Clock::now(); })),
      write_(write ? std::move(write) : Writer([](std::string_view text) { return line_at_once(text); })) {}

Throttle::Turn Throttle::take_turn() noexcept {
  Clock::time_point now;
  try {
    now = now_();
  } catch (...) {
    now = Clock::now();
  }
  std::lock_guard lock(mutex_);
  if (any_turn_ && now - last_turn_ < std::chrono::seconds(1)) {
    ++left_out_;
    return {};
  }
  if (!any_turn_) counted_from_ = now;
  any_turn_ = true;
  last_turn_ = now;
  Turn turn{true, now, std::exchange(left_out_, 0), now - counted_from_};
  return turn;
}

void Throttle::written(const Turn& turn) noexcept {
  std::lock_guard lock(mutex_);
  counted_from_ = std::max(counted_from_, turn.at);
}

void Throttle::not_written(const Turn& turn) noexcept {
  std::lock_guard lock(mutex_);
  left_out_ += turn.left_out + 1;
}

std::string Throttle::with_left_out(std::string text, const Turn& turn) {
  if (turn.left_out == 0) return text;
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(turn.over).count();
  text += " (and " + with_thousands(turn.left_out) + " more in the last ";
  text += seconds < 2 ? std::string("second)") : with_thousands(static_cast<std::uint64_t>(seconds)) + " seconds)";
  return text;
}

void set_sink_for_tests(Sink sink, void* context) {
  g_context.store(context);
  g_sink.store(sink);
}

}  // namespace tf::diag
