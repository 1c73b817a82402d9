// The head cap holds however the head arrives: whole in one write or in many slices, a head over
// the cap is refused 431 and one under it is served, also when the whole read buffer is smaller
// than one read of the socket.

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "echo_transport.hpp"
#include "tf/testing/loopback.hpp"

namespace {

using namespace agent_transport_test;

// A GET /health head of `lines` header lines of 99 bytes each, asking for the close.
std::string head_of(int lines) {
  std::string head = "GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n";
  for (int i = 0; i < lines; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "X-Line-%03d: ", i);
    head += name + std::string(85, 'a') + "\r\n";
  }
  return head + "\r\n";
}

TEST(AgentTransportHeadCap, HeadOverTheCapIsRefusedInOneWriteOrMany) {
  // A read buffer smaller than a read of the socket's: a head cap of 4 KiB, a body and a margin of
  // 1 KiB each.
  TransportLimits small;
  small.max_head_bytes = 4 * 1024;
  small.max_body_bytes = 1024;
  small.read_margin_bytes = 1024;
  struct Case {
    std::string name;
    TransportLimits limits;
    int lines;
    std::size_t slice;  // bytes per write; 0: the whole head in one write
    std::string status;
  };
  const TransportLimits shipped;  // the cap as shipped: 16 KiB
  const Case cases[] = {
      {"300 lines in one write", shipped, 300, 0, "HTTP/1.1 431"},
      {"300 lines in slices", shipped, 300, 512, "HTTP/1.1 431"},
      {"150 lines in one write", shipped, 150, 0, "HTTP/1.1 200"},
      {"150 lines in slices", shipped, 150, 512, "HTTP/1.1 200"},
      {"a 6 KiB read buffer: 60 lines", small, 60, 0, "HTTP/1.1 431"},
      {"a 6 KiB read buffer: 20 lines", small, 20, 0, "HTTP/1.1 200"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f(c.limits);
    const std::string head = head_of(c.lines);
    if (c.lines == 300) {
      ASSERT_GT(head.size(), 29'600u);  // the size the cap was beaten with
    } else if (c.status == "HTTP/1.1 200") {
      ASSERT_LT(head.size(), c.limits.max_head_bytes);
    } else {
      ASSERT_GT(head.size(), c.limits.max_head_bytes);
    }
    auto fd = tf::testing::connect_loopback(f.transport->port());
    ASSERT_TRUE(fd.valid());
    set_timeouts(fd.get(), 20s);
    const std::size_t slice = c.slice == 0 ? head.size() : c.slice;
    for (std::size_t at = 0; at < head.size(); at += slice) {
      if (!send_all(fd.get(), std::string_view(head).substr(at, slice))) break;
    }
    const std::string answer = read_to_close(fd.get());
    EXPECT_EQ(answer.substr(0, c.status.size()), c.status) << answer.substr(0, 80);
  }
}

}  // namespace
