// Loopback sockets and bounded waits.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "tf/testing/loopback.hpp"
#include "tf/testing/wait.hpp"

namespace {

using namespace std::chrono_literals;
using tf::testing::bind_loopback;
using tf::testing::eventually;
using tf::testing::listen_loopback;
using tf::testing::listening;
using tf::testing::send_and_receive;

TEST(Loopback, ListeningFollowsTheSocket) {
  // bind_loopback gives a bound socket and its port; listening reports whether a connection to
  // that port is accepted.
  auto bound = bind_loopback();
  ASSERT_TRUE(bound.fd.valid());
  ASSERT_NE(bound.port, 0);
  EXPECT_FALSE(listening(bound.port));  // bound, not listening: refused
  ASSERT_EQ(::listen(bound.fd.get(), 4), 0);
  EXPECT_TRUE(listening(bound.port));
  // Closing the socket frees the port, so listening turns false again.
  bound.fd.reset();
  EXPECT_FALSE(listening(bound.port));

  // A port in use cannot be listened on a second time.
  auto first = listen_loopback();
  ASSERT_TRUE(first.fd.valid());
  // On a port already in use, listen_loopback returns an invalid fd rather than throwing.
  EXPECT_FALSE(listen_loopback(first.port).fd.valid());
}

TEST(Loopback, SendAndReceiveSendsEverythingAndReadsUntilThePeerCloses) {
  auto server = listen_loopback();
  ASSERT_TRUE(server.fd.valid());
  const std::string request(100000, 'q');  // more than one send's worth
  std::string received;
  std::thread peer([&] {
    tf::UniqueFd c(::accept(server.fd.get(), nullptr, nullptr));
    char buf[4096];
    // The peer reads until it has the whole request and then replies with the byte count, so the
    // reply shows that every byte arrived.
    while (received.size() < request.size()) {
      ssize_t n = ::recv(c.get(), buf, sizeof buf, 0);
      // Zero means the client closed and a negative value is an error; either one ends the read.
      if (n <= 0) break;
      received.append(buf, static_cast<std::size_t>(n));
    }
    // The reply is sent with MSG_NOSIGNAL so that a client which already closed does not raise
    // SIGPIPE in the test process.
    const std::string reply = "got " + std::to_string(received.size());
    ::send(c.get(), reply.data(), reply.size(), MSG_NOSIGNAL);
  });
  // send_and_receive returns once the peer closes after replying, which happens when the thread's
  // socket is destroyed.
  EXPECT_EQ(send_and_receive(server.port, request), "got 100000");
  peer.join();
  EXPECT_EQ(received, request);

  // Binding and at once dropping the socket gives a port that nothing listens on, and connecting
  // to it yields the marker text.
  const auto closed = bind_loopback().port;  // free again once the socket is gone
  EXPECT_EQ(send_and_receive(closed, "anything"), "(no connection)");
}

TEST(Eventually, HoldsBoundedAndStepsBetweenPolls) {
  std::atomic<bool> flag{false};
  std::thread setter([&] {
    std::this_thread::sleep_for(20ms);
    flag = true;
  });
  // With the default bound, eventually keeps polling until it sees the flag that is set after 20
  // ms.
  EXPECT_TRUE(eventually([&] { return flag.load(); }));
  setter.join();

  int steps = 0;
  // A condition that never holds returns false after the 30 ms bound, having run the step between
  // polls at least once.
  EXPECT_FALSE(eventually([] { return false; }, 30ms,
                          [&] {
                            ++steps;
                            std::this_thread::sleep_for(1ms);
                          }));
  EXPECT_GT(steps, 0);

  steps = 0;
  // A condition that is true on the first poll returns true without stepping, even with a zero
  // bound.
  EXPECT_TRUE(eventually([] { return true; }, 0ms, [&] { ++steps; }));
  EXPECT_EQ(steps, 0);
}

}  // namespace
