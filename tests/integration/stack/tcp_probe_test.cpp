// The bounded connect behind readiness waits and the squatter check.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include "stack/tcp_probe.hpp"
#include "tf/testing/loopback.hpp"

namespace tallowfinch::stack {
namespace {

TEST(TcpProbe, ListenerAnswersClosedPortDoesNot) {
  auto bound = tf::testing::bind_loopback();
  ASSERT_TRUE(bound.fd.valid());
  const std::uint16_t port = bound.port;

  EXPECT_FALSE(tcp_connects("127.0.0.1", port));  // bound, not listening: refused
  ASSERT_EQ(::listen(bound.fd.get(), 4), 0);
  EXPECT_TRUE(tcp_connects("127.0.0.1", port));
  EXPECT_TRUE(tcp_connects("localhost", port));
  bound.fd.reset();
  EXPECT_FALSE(tcp_connects("127.0.0.1", port));
}

}  // namespace
}  // namespace tallowfinch::stack
