// Lines for threads that serve others: a kind of line written at most once a second, the next one
// written counting those left out (its clock and its writer stand in here), and a line written at
// once or not at all, whatever standard error is (a child process's, set up for each case).

#include <gtest/gtest.h>

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tf/diag.hpp"
#include "tf/testing/temp_dir.hpp"
#include "tf/testing/wait.hpp"

namespace {

using namespace std::chrono_literals;
using tf::diag::Throttle;

// The throttle's clock, moved by the test.
struct HandClock {
  Throttle::Clock::time_point now{};
  Throttle::Now reader() {
    return [this] { return now; };
  }
};

// Standard error as the throttle sees it: what it took, and whether it takes the next line.
struct FakeStderr {
  std::vector<std::string> lines;
  bool takes = true;
  Throttle::Writer writer() {
    return [this](std::string_view text) {
      if (!takes) return false;
      lines.emplace_back(text);
      return true;
    };
  }
};

TEST(DiagThrottle, OneLineOfAKindASecondTheNextCountingThoseLeftOut) {
  struct Burst {
    std::chrono::milliseconds after;  // since the burst before
    int lines;
    bool stderr_takes = true;
  };
  struct Case {
    std::string name;
    std::vector<Burst> bursts;
    std::vector<std::string> written;
  };
  const Case cases[] = {
      {"the first line is written as it is", {{0ms, 1}}, {"refused"}},
      {"lines within the second are left out", {{0ms, 5}, {999ms, 3}}, {"refused"}},
      {"the next line after the second says how many, with thousands separated",
       {{0ms, 9313}, {1000ms, 1}},
       {"refused", "refused (and 9,312 more in the last second)"}},
      {"a second at a time",
       {{0ms, 3}, {1000ms, 2}, {1000ms, 1}},
       {"refused", "refused (and 2 more in the last second)", "refused (and 1 more in the last second)"}},
      {"larger counts", {{0ms, 1234568}, {1500ms, 1}}, {"refused", "refused (and 1,234,567 more in the last second)"}},
      {"a count gathered over longer says how long",
       {{0ms, 3}, {12500ms, 1}},
       {"refused", "refused (and 2 more in the last 12 seconds)"}},
      {"a line standard error did not take is counted",
       {{0ms, 1, false}, {1000ms, 3}, {1000ms, 1}},
       {"refused (and 1 more in the last second)", "refused (and 2 more in the last second)"}},
      {"lines left out while standard error was full are counted too",
       {{0ms, 1}, {1000ms, 4, false}, {1000ms, 1}},
       {"refused", "refused (and 4 more in the last 2 seconds)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HandClock clock;
    FakeStderr err;
    Throttle kind(clock.reader(), err.writer());
    for (const auto& burst : c.bursts) {
      clock.now += burst.after;
      err.takes = burst.stderr_takes;
      for (int i = 0; i < burst.lines; ++i) kind.log("refused");
    }
    EXPECT_EQ(err.lines, c.written);
  }
}

TEST(DiagThrottle, KindsAreCountedApartAndALineIsMadeOnlyWhenWritten) {
  HandClock clock;
  FakeStderr err;
  Throttle stored(clock.reader(), err.writer());
  Throttle handed(clock.reader(), err.writer());
  int made = 0;
  const auto make = [&made](const char* what) {
    return [&made, what] {
      ++made;
      return std::string(what);
    };
  };
  for (int i = 0; i < 1000; ++i) stored.line(make("not stored"));
  handed.line(make("not handed"));
  clock.now += 1s;
  handed.line(make("not handed"));
  stored.line(make("not stored"));
  EXPECT_EQ(made, 4);
  const std::vector<std::string> written = {"not stored", "not handed", "not handed",
                                            "not stored (and 999 more in the last second)"};
  EXPECT_EQ(err.lines, written);

  // A line that cannot be made (no memory for it) is counted as left out, never thrown.
  clock.now += 1s;
  stored.line([]() -> std::string { throw std::bad_alloc(); });
  clock.now += 1s;
  stored.log("not {} ({} bytes)", "stored", 4000);
  EXPECT_EQ(err.lines.back(), "not stored (4000 bytes) (and 1 more in the last 2 seconds)");
}

TEST(DiagThrottle, EveryLineFromManyThreadsIsWrittenOrCounted) {
  HandClock clock;
  FakeStderr err;
  Throttle kind(clock.reader(), err.writer());
  constexpr int kThreads = 8;
  constexpr int kEach = 5000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&kind] {
      for (int i = 0; i < kEach; ++i) kind.log("refused");
    });
  }
  for (auto& t : threads) t.join();
  clock.now += 1s;
  kind.log("refused");
  EXPECT_EQ(err.lines, (std::vector<std::string>{"refused", "refused (and 39,999 more in the last second)"}));
}

// Standard error of a child process for one case of line_at_once.
enum class Stderr { pipe_with_room, full_pipe_nobody_reads, pipe_without_reader, file };

// In the child: standard error made as the case says, one line written, what was found sent to
// `report` ("" when all was as the case expects).
std::string write_line_with_stderr(Stderr kind, const std::string& text, bool expect_written,
                                   const std::string& expect_bytes, const std::string& file) {
  int fds[2];
  if (kind == Stderr::file) {
    fds[0] = ::open(file.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0600);
    fds[1] = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fds[0] < 0 || fds[1] < 0) return "no file";
  } else if (::pipe(fds) != 0) {
    return "no pipe";
  }
  if (kind == Stderr::full_pipe_nobody_reads) {
    // Filled without waiting, then left waiting, as a launcher's pipe is.
    ::fcntl(fds[1], F_SETFL, O_NONBLOCK);
    const std::string filler(4096, 'f');
    while (::write(fds[1], filler.data(), filler.size()) > 0) {
    }
    ::fcntl(fds[1], F_SETFL, 0);
  }
  if (::dup2(fds[1], STDERR_FILENO) < 0) return "no dup2";
  ::close(fds[1]);
  if (kind == Stderr::pipe_without_reader) ::close(fds[0]);
  ::signal(SIGPIPE, SIG_DFL);  // a write that raised it would end the child

  const bool written = tf::diag::line_at_once(text);
  if (written != expect_written) return written ? "written" : "not written";
  if ((::fcntl(STDERR_FILENO, F_GETFL) & O_NONBLOCK) != 0) return "standard error left not waiting";
  if (kind == Stderr::pipe_with_room || kind == Stderr::file) {
    std::string got(PIPE_BUF + 100, '\0');
    const ssize_t n = ::read(fds[0], got.data(), got.size());
    got.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    if (got != expect_bytes) return "standard error holds \"" + got.substr(0, 80) + "\"";
  }
  return "";
}

TEST(DiagLineAtOnce, WrittenWholeAtOnceOrNotAtAllNeverWaitedFor) {
  const std::string long_text(PIPE_BUF + 10, 'x');
  const std::string long_line = "[tallowfinch] " + std::string(PIPE_BUF - 14 - 4, 'x') + "…\n";
  struct Case {
    std::string name;
    Stderr stderr_kind;
    std::string text;
    bool written;
    std::string bytes;  // what standard error holds after
  };
  const Case cases[] = {
      {"a pipe with room", Stderr::pipe_with_room, "refused", true, "[tallowfinch] refused\n"},
      {"a file", Stderr::file, "refused", true, "[tallowfinch] refused\n"},
      {"a line longer than a pipe takes in one piece is cut", Stderr::pipe_with_room, long_text, true, long_line},
      {"a full pipe nobody reads", Stderr::full_pipe_nobody_reads, "refused", false, ""},
      {"a pipe whose reader has gone", Stderr::pipe_without_reader, "refused", false, ""},
  };
  ASSERT_EQ(long_line.size(), static_cast<std::size_t>(PIPE_BUF));
  tf::testing::TempDir dir("tf-diag");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int report[2];
    ASSERT_EQ(::pipe(report), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(report[0]);
      const std::string found =
          write_line_with_stderr(c.stderr_kind, c.text, c.written, c.bytes, (dir.path() / c.name).string());
      (void)!::write(report[1], found.data(), found.size());
      ::_exit(found.empty() ? 0 : 1);
    }
    ::close(report[1]);
    // The bound only ends a child stuck in its write.
    int status = 0;
    const bool ended = tf::testing::eventually([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, 10s);
    if (!ended) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
    }
    std::string found(512, '\0');
    const ssize_t n = ::read(report[0], found.data(), found.size());
    found.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    ::close(report[0]);
    EXPECT_TRUE(ended) << "the line waited on standard error";
    EXPECT_TRUE(ended && WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << (WIFSIGNALED(status) ? "ended by signal " + std::to_string(WTERMSIG(status)) : found);
  }
}

}  // namespace
