// The head cap holds however the head arrives: whole in one write or in many slices, a head over
// the cap is refused 431 and one under it is served.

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
  Fixture f;  // the cap as shipped: 16 KiB
  struct Case {
    std::string name;
    int lines;
    std::size_t slice;  // bytes per write; 0: the whole head in one write
    std::string status;
  };
  const Case cases[] = {
      {"300 lines in one write", 300, 0, "HTTP/1.1 431"},
      {"300 lines in slices", 300, 512, "HTTP/1.1 431"},
      {"150 lines in one write", 150, 0, "HTTP/1.1 200"},
      {"150 lines in slices", 150, 512, "HTTP/1.1 200"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string head = head_of(c.lines);
    if (c.lines == 300) {
      ASSERT_GT(head.size(), 29'600u);  // the size the cap was beaten with
    } else {
      ASSERT_LT(head.size(), 16u * 1024);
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
