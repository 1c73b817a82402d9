// The agent refusing uploads for want of memory (every run body over 64 KiB, through the harness's
// fault point), thousands of them from two addresses at once. With its standard error a pipe
// nobody reads, its serving never waits on it: /v1/health answers and a job is served. With its
// standard error read, the refusals' lines are about one a second, each saying how many were left
// out, and every refusal is written or counted.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "agent_fixture.hpp"
#include "harness.hpp"
#include "raw_client.hpp"
#include "tf/testing/temp_dir.hpp"
#include "tf/testing/wait.hpp"
#include "tf/unique_fd.hpp"

namespace {

using namespace agent_test;
using namespace agent_transport_test;

// A run whose body, once its first byte has come, cannot be stored: answered 503 at once.
const std::string kRefusedUpload = run_head("Content-Length: 1000000\r\nConnection: close\r\n") + "{";
constexpr const char* kHealth = "GET /v1/health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";

bool refused_once(const std::string& from, std::uint16_t port) {
  const Answer answer = parse_answer(from_other_address(from, port, kRefusedUpload, 5s));
  return answer.status == 503 && answer.body == R"({"detail":"node busy"})";
}

// Uploads refused from 127.0.0.1 and 127.0.0.3, 16 at a time from each (as many as an address may
// upload at once), until `enough` says so of the count of refusals or `bound` has passed. The
// count of refusals.
int refuse_uploads(std::uint16_t port, const std::function<bool(int)>& enough, std::chrono::seconds bound) {
  std::atomic<int> refused{0};
  std::atomic<bool> stop{false};
  const auto until = std::chrono::steady_clock::now() + bound;
  std::vector<std::thread> threads;
  for (const auto& from : crowd(2)) {
    for (int i = 0; i < 16; ++i) {
      threads.emplace_back([&, from] {
        while (!stop.load() && std::chrono::steady_clock::now() < until) {
          if (refused_once(from, port) && enough(refused.fetch_add(1) + 1)) stop.store(true);
        }
      });
    }
  }
  for (auto& t : threads) t.join();
  return refused.load();
}

// The lines of `text` that refuse an upload, each the refusal's line as the agent writes it with,
// when lines were left out, their count.
struct RefusalLines {
  int lines = 0;
  int not_matching = 0;
  long long left_out = 0;  // the counts the lines carry
  std::string last;
};

RefusalLines refusal_lines(const std::string& text) {
  static const std::regex kLine(
      R"(^\[tallowfinch\] agent server: a run body from 127\.0\.0\.[13] could not be stored \(1000000 bytes\): )"
      R"(refused as node busy(?: \(and ([0-9,]+) more in the last (?:second|[0-9,]+ seconds)\))?$)");
  RefusalLines out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.find("could not be stored") == std::string::npos) continue;
    ++out.lines;
    out.last = line;
    std::smatch m;
    if (!std::regex_match(line, m, kLine)) {
      ++out.not_matching;
      continue;
    }
    std::string digits = m[1].str();
    std::erase(digits, ',');
    if (!digits.empty()) out.left_out += std::stoll(digits);
  }
  return out;
}

// Standard error a FIFO that the test holds open and never reads.
class AgentLinesUnread : public AgentHarnessTest {
 protected:
  AgentLinesUnread() {
    const auto fifo = dir.path() / "stderr";
    if (::mkfifo(fifo.c_str(), 0600) == 0) held.reset(::open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
    harness_args = {"--refuse-bodies-over", "65536"};
    harness_stderr = fifo;
  }
  void SetUp() override {
    ASSERT_TRUE(held.valid());
    AgentHarnessTest::SetUp();
  }
  // The pipe is read while the agent stops, as its launcher would at the end.
  void TearDown() override {
    std::atomic<bool> stopped{false};
    std::thread reader([this, &stopped] {
      while (!stopped.load()) {
        pollfd in{held.get(), POLLIN, 0};
        if (::poll(&in, 1, 100) > 0) drain();
      }
    });
    AgentHarnessTest::TearDown();
    stopped.store(true);
    reader.join();
  }

  // Reads what the FIFO holds now.
  std::string drain() {
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(held.get(), buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
    return out;
  }

  tf::testing::TempDir dir{"tf-agent-lines"};
  tf::UniqueFd held;
};

TEST_F(AgentLinesUnread, ThousandsOfRefusalsWithStandardErrorFullLeaveHealthAndJobsServed) {
  // Full from the start, as a launcher's pipe that is read only at the end is after a while.
  std::size_t filled = 0;
  const std::string filler(4096, 'f');
  for (ssize_t n; (n = ::write(held.get(), filler.data(), filler.size())) > 0;) filled += static_cast<std::size_t>(n);
  ASSERT_GT(filled, 0u);

  const int refused = refuse_uploads(
      harness->port(), [](int n) { return n >= 3000; }, 30s);
  EXPECT_GE(refused, 3000);
  const Answer health = parse_answer(from_other(harness->port(), kHealth, 2s));
  EXPECT_EQ(health.status, 200);
  EXPECT_NE(health.body.find(R"("healthy":true)"), std::string::npos) << health.body;
  deliver(*harness, keys, caller, "job-after-refusals");

  // Nothing of a line was written while the pipe was full: it holds the filler alone.
  const std::string held_bytes = drain();
  EXPECT_EQ(held_bytes, std::string(filled, 'f'));
  // Once it is read, the next refusal's line counts every refusal before it.
  int total = refused;
  std::string written;
  ASSERT_TRUE(tf::testing::eventually([&] {
    total += refused_once("127.0.0.1", harness->port()) ? 1 : 0;
    written += drain();
    return refusal_lines(written).lines > 0;
  }));
  const RefusalLines lines = refusal_lines(written);
  EXPECT_EQ(lines.lines, 1) << written;
  EXPECT_EQ(lines.not_matching, 0) << written;
  EXPECT_EQ(lines.left_out, total - 1) << written;
}

// Standard error a file, read as the agent writes it.
class AgentLinesRead : public AgentHarnessTest {
 protected:
  AgentLinesRead() {
    harness_args = {"--refuse-bodies-over", "65536"};
    harness_stderr = log_path;
  }
  std::string log() const {
    std::ifstream in(log_path);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  tf::testing::TempDir dir{"tf-agent-lines"};
  std::filesystem::path log_path = dir.path() / "stderr.log";
};

TEST_F(AgentLinesRead, RefusalsAreWrittenAboutOnceASecondCountingThoseLeftOut) {
  const auto began = std::chrono::steady_clock::now();
  int total = refuse_uploads(
      harness->port(), [began](int) { return std::chrono::steady_clock::now() - began >= 3s; }, 30s);
  EXPECT_GE(total, 300);
  // The refusals left out since the last line are counted by the next one written.
  ASSERT_TRUE(tf::testing::eventually([&] {
    total += refused_once("127.0.0.1", harness->port()) ? 1 : 0;
    const RefusalLines lines = refusal_lines(log());
    return lines.lines + lines.left_out >= total;
  }));
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - began);
  const std::string text = log();
  const RefusalLines lines = refusal_lines(text);
  EXPECT_EQ(lines.not_matching, 0) << text.substr(0, 2000);
  EXPECT_EQ(lines.lines + lines.left_out, total) << text.substr(0, 2000);
  EXPECT_LE(lines.lines, seconds.count() + 2) << text.substr(0, 2000);
  EXPECT_NE(lines.last.find(" more in the last "), std::string::npos) << lines.last;
}

}  // namespace
