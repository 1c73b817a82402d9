// Requests the agent answers 400, sent to the agent harness with another request behind them in
// the same write: a transfer coding whose last is not chunked leaves the body's end unknown, and
// like every request answered 400 it ends its connection, so the bytes after its head are never
// read as a request.

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <cerrno>
#include <string>

#include "agent_fixture.hpp"
#include "raw_client.hpp"
#include "tf/testing/loopback.hpp"

namespace {

using namespace std::chrono_literals;
using namespace agent_transport_test;

// What the server sends on a connection, and whether it ended it (else a read waited past the
// socket's receive timeout).
struct Received {
  std::string bytes;
  bool closed = false;
};

Received read_until_closed(int fd) {
  Received out;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n > 0) {
      out.bytes.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    out.closed = n == 0;
    return out;
  }
}

int count_of(const std::string& text, const std::string& part) {
  int n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

using AgentRequestFraming = agent_test::AgentHarnessTest;

TEST_F(AgentRequestFraming, ARequestAnswered400EndsItsConnectionAndWhatFollowsIsNeverRead) {
  const std::string behind = "GET /v1/health HTTP/1.1\r\nHost: x\r\n\r\n";
  struct Case {
    std::string name;
    std::string request;  // its head, and its body when it has one
  };
  const Case cases[] = {
      {"a run with gzip", run_head("Transfer-Encoding: gzip\r\n")},
      {"a run with chunked, gzip", run_head("Transfer-Encoding: chunked, gzip\r\n")},
      {"a run with identity", run_head("Transfer-Encoding: identity\r\n")},
      {"a health query with gzip", "GET /v1/health HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n"},
      {"chunked, then gzip in a field of its own",
       run_head("Transfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n")},
      {"a whole body that is no run request", run_head("Content-Length: 2\r\n") + "{x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto fd = tf::testing::connect_loopback(harness->port());
    ASSERT_TRUE(fd.valid());
    set_timeouts(fd.get(), 5s);
    ASSERT_TRUE(send_all(fd.get(), c.request + behind));
    const Received received = read_until_closed(fd.get());
    EXPECT_TRUE(received.closed) << received.bytes;
    EXPECT_TRUE(received.bytes.starts_with("HTTP/1.1 400 ")) << received.bytes;
    EXPECT_NE(received.bytes.find("\r\nConnection: close\r\n"), std::string::npos) << received.bytes;
    // The request behind it was never answered.
    EXPECT_EQ(count_of(received.bytes, "HTTP/1.1 "), 1) << received.bytes;
  }
  // Nothing of them reached a job, and the agent serves on.
  EXPECT_TRUE(runtime.requests("/api/generate").empty());
  EXPECT_EQ(v1_health()["receipts_written"], 0);
}

}  // namespace
