// The bounded connect behind readiness waits and the squatter check.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "stack/tcp_probe.hpp"

namespace tallowfinch::stack {
namespace {

TEST(TcpProbe, ListenerAnswersClosedPortDoesNot) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const std::uint16_t port = ntohs(addr.sin_port);

  EXPECT_FALSE(tcp_connects("127.0.0.1", port));  // bound, not listening: refused
  ASSERT_EQ(::listen(fd, 4), 0);
  EXPECT_TRUE(tcp_connects("127.0.0.1", port));
  EXPECT_TRUE(tcp_connects("localhost", port));
  ::close(fd);
  EXPECT_FALSE(tcp_connects("127.0.0.1", port));
}

}  // namespace
}  // namespace tallowfinch::stack
