// While a job runs its connection is watched: a caller that resets cancels its job, one that
// half-closes or sends its next request meanwhile is answered in full.

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <string>

#include "echo_transport.hpp"
#include "tf/testing/loopback.hpp"
#include "tf/testing/wait.hpp"

namespace {

using namespace agent_transport_test;

TEST(AgentTransportCallerWatch, AResetCancelsTheJobAndAnythingElseIsAnswered) {
  const std::string job = run_head("Content-Length: 2\r\n") + "{}";
  const std::string next = "GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  struct Case {
    std::string name;
    std::string while_running;  // sent while the job is held
    bool reset;                 // then the connection is reset; else its sending side shut
    bool cancelled;
    std::vector<std::string> answers;  // in the order they come
  };
  const Case cases[] = {
      {"reset", "", true, true, {}},
      {"the next head begun, then a reset", "GET /health HTTP/1.1\r\n", true, true, {}},
      {"half-close", "", false, false, {R"({"length":2})"}},
      {"the next request, then a half-close", next, false, false, {R"({"length":2})", R"({"status":"ok"})"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.route->gate.close();
    auto fd = tf::testing::connect_loopback(f.transport->port());
    ASSERT_TRUE(send_all(fd.get(), job));
    ASSERT_TRUE(f.route->gate.wait_for_arrivals(1));
    if (!c.while_running.empty()) {
      ASSERT_TRUE(send_all(fd.get(), c.while_running));
    }
    if (c.reset) {
      const linger reset{1, 0};
      ::setsockopt(fd.get(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
      fd.reset();
      EXPECT_TRUE(tf::testing::eventually([&] { return f.route->cancelled.load() == 1; }));
      EXPECT_TRUE(tf::testing::eventually([&] { return f.transport->jobs_in_flight() == 0; }));
      f.route->gate.open();
      EXPECT_EQ(f.route->booked.load(), 0);
    } else {
      ASSERT_EQ(::shutdown(fd.get(), SHUT_WR), 0);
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
