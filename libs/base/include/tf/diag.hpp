#pragma once
// Every diagnostic line of the program goes through here: one line on standard error,
// beginning "[tallowfinch] ". Never pass a token, a key or a request body.

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace tf::diag {

// Writes "[tallowfinch] " + text + "\n" to standard error in one write.
void line(std::string_view text);

// The same line for a thread that must not wait on standard error (a full pipe nobody reads):
// written only when standard error takes it within `bound`, in one write. False when it was not.
bool line_within(std::string_view text, std::chrono::milliseconds bound);

// The same line for a thread that serves others: written whole at once, or not at all (standard
// error full, or without a reader), never waited for. Standard error itself keeps waiting for the
// rest of the program: the line goes through a description of its own. A line longer than a pipe
// takes in one piece (PIPE_BUF bytes) is cut, ending "…". False when it was not written.
bool line_at_once(std::string_view text) noexcept;

template <class... Args>
void log(fmt::format_string<Args...> format, Args&&... args) {
  line(fmt::format(format, std::forward<Args>(args)...));
}

// The same line on a path nothing may escape (a failure's own handling, a destructor): a line that
// cannot be made (no memory for it) is dropped. Arguments are made by the caller, outside this
// guard: pass texts and numbers already at hand.
template <class... Args>
void log_or_drop(fmt::format_string<Args...> format, Args&&... args) noexcept {
  try {
    line(fmt::format(format, std::forward<Args>(args)...));
  } catch (...) {
  }
}

// One kind of line that outside traffic can repeat, written by serving threads: at most one a
// second, at once or not at all (line_at_once). A line of the kind within a second of the last
// one written is left out and counted, as is a line standard error did not take or that could not
// be made; the next line written says how many, "<line> (and 9,312 more in the last second)", or
// over how long when that was two seconds or more ("(and 3 more in the last 12 seconds)").
// Leaving a line out takes a lock and a look at the clock, nothing more: the line is made only
// when it is written. Any thread; one object per kind of line, living as long as what writes it.
//
//   kind.line([&] { return fmt::format("a run body from {} could not be stored", peer.to_string()); });
class Throttle {
 public:
  using Clock = std::chrono::steady_clock;
  using Now = std::function<Clock::time_point()>;
  using Writer = std::function<bool(std::string_view text)>;

  // `now` by default the steady clock; `write` by default line_at_once.
  explicit Throttle(Now now = {}, Writer write = {});
  Throttle(const Throttle&) = delete;
  Throttle& operator=(const Throttle&) = delete;

  // Writes the text `make()` returns, when this kind's turn has come; make is called only then.
  template <class Make>
  void line(Make&& make) noexcept {
    const Turn turn = take_turn();
    if (!turn.taken) return;
    try {
      if (write_(with_left_out(std::forward<Make>(make)(), turn))) {
        written(turn);
        return;
      }
    } catch (...) {
    }
    not_written(turn);
  }

  // The same for a line of texts and numbers already at hand.
  template <class... Args>
  void log(fmt::format_string<Args...> format, const Args&... args) noexcept {
    line([&] { return fmt::vformat(fmt::string_view(format), fmt::make_format_args(args...)); });
  }

 private:
  struct Turn {
    bool taken = false;
    Clock::time_point at;
    std::uint64_t left_out = 0;  // since the last line written
    Clock::duration over{};      // the time those were left out in
  };
  Turn take_turn() noexcept;
  void written(const Turn& turn) noexcept;
  void not_written(const Turn& turn) noexcept;
  static std::string with_left_out(std::string text, const Turn& turn);

  Now now_;
  Writer write_;
  std::mutex mutex_;
  bool any_turn_ = false;
  Clock::time_point last_turn_;
  Clock::time_point counted_from_;  // the last line written, or the first of the kind
  std::uint64_t left_out_ = 0;
};

// 9312 as "9,312".
std::string with_thousands(std::uint64_t n);

// Lets tests capture the lines instead of writing them to standard error.
using Sink = void (*)(std::string_view full_line, void* context);
void set_sink_for_tests(Sink sink, void* context);

}  // namespace tf::diag
