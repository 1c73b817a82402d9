// While a job runs its connection is watched: a caller that goes cancels its job, however it goes
// (a reset, a close, a half-close, with or without a next request sent ahead, or by sending more
// than the connection holds), and one that sends its next request and reads on is answered in full.

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <string>
#include <vector>

#include "echo_transport.hpp"
#include "tf/testing/loopback.hpp"
#include "tf/testing/wait.hpp"

namespace {

using namespace agent_transport_test;

TEST(AgentTransportCallerWatch, ACallerThatGoesCancelsItsJobAndOneThatStaysIsAnswered) {
  const std::string job = run_head("Content-Length: 2\r\n") + "{}";
  const std::string next = "GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  // A read buffer of 33 KiB: a head and the margin of 16 KiB each, a body of 1 KiB.
  TransportLimits limits;
  limits.max_body_bytes = 1024;
  enum class Leave {
    stay,                   // reads on
    reset,                  // a reset
    close,                  // closes its socket: the end of its stream
    half_close,             // shuts its sending side and reads on
    half_close_then_reset,  // shuts its sending side, then resets
  };
  struct Case {
    std::string name;
    std::string while_running;  // sent while the job is held
    Leave leave;
    std::vector<std::string> answers;  // when it stays, in the order they come
  };
  const Case cases[] = {
      {"the next request", next, Leave::stay, {R"({"length":2})", R"({"status":"ok"})"}},
      {"reset", "", Leave::reset, {}},
      {"the next head begun, then a reset", "GET /health HTTP/1.1\r\n", Leave::reset, {}},
      {"close", "", Leave::close, {}},
      {"the next request, then a close", next, Leave::close, {}},
      {"half-close", "", Leave::half_close, {}},
      {"the next request, then a half-close", next, Leave::half_close, {}},
      {"half-close, then a reset", "", Leave::half_close_then_reset, {}},
      {"more than the read buffer holds", std::string(40 * 1024, 'x'), Leave::stay, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f(limits);
    f.route->gate.close();
    auto fd = tf::testing::connect_loopback(f.transport->port());
    ASSERT_TRUE(send_all(fd.get(), job));
    ASSERT_TRUE(f.route->gate.wait_for_arrivals(1));
    if (!c.while_running.empty()) {
      const bool sent = send_all(fd.get(), c.while_running);
      // What overflows the server's buffer may meet the connection already closed.
      if (c.leave != Leave::stay || !c.answers.empty()) {
        ASSERT_TRUE(sent);
      }
    }
    const linger reset{1, 0};
    switch (c.leave) {
      case Leave::stay: break;
      case Leave::reset:
        ::setsockopt(fd.get(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        fd.reset();
        break;
      case Leave::close: fd.reset(); break;
      case Leave::half_close: ASSERT_EQ(::shutdown(fd.get(), SHUT_WR), 0); break;
      case Leave::half_close_then_reset:
        ASSERT_EQ(::shutdown(fd.get(), SHUT_WR), 0);
        ::setsockopt(fd.get(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        fd.reset();
        break;
    }
    if (c.answers.empty()) {
      // The job is cut off while the gate still holds it, and nothing is booked or answered.
      EXPECT_TRUE(tf::testing::eventually([&] { return f.route->cancelled.load() == 1; }));
      EXPECT_TRUE(tf::testing::eventually([&] { return f.transport->jobs_in_flight() == 0; }));
      f.route->gate.open();
      EXPECT_EQ(f.route->booked.load(), 0);
      if (fd.valid()) {
        set_timeouts(fd.get(), 20s);
        EXPECT_EQ(read_to_close(fd.get()), "");
      }
    } else {
      f.route->gate.open();
      set_timeouts(fd.get(), 20s);
      const std::string answer = read_to_close(fd.get());
      std::size_t at = 0;
      for (const auto& expected : c.answers) {
        at = answer.find(expected, at);
        EXPECT_NE(at, std::string::npos) << expected << " in " << answer;
      }
      EXPECT_EQ(f.route->booked.load(), 1);
      EXPECT_EQ(f.route->cancelled.load(), 0);
    }
  }
}

}  // namespace
