#pragma once
// Every diagnostic line of the program goes through here: one line on standard error,
// beginning "[tallowfinch] ". Never pass a token, a key or a request body.

#include <chrono>
#include <string_view>

#include <fmt/format.h>

namespace tf::diag {

// Writes "[tallowfinch] " + text + "\n" to standard error in one write.
void line(std::string_view text);

// The same line for a thread that must not wait on standard error (a full pipe nobody reads):
// written only when standard error takes it within `bound`, in one write. False when it was not.
bool line_within(std::string_view text, std::chrono::milliseconds bound);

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

// Lets tests capture the lines instead of writing them to standard error.
using Sink = void (*)(std::string_view full_line, void* context);
void set_sink_for_tests(Sink sink, void* context);

}  // namespace tf::diag
