// The agent's HTTP transport with stand-in routes: routing, the request limits, keep-alive, and the
// bound on jobs in flight while the health routes keep answering.

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "nightweave_core/agent_server/http_transport.hpp"
#include "tf/http.hpp"
#include "tf/testing/wait.hpp"
#include "tf_fakes/http_server.hpp"

namespace {

using namespace std::chrono_literals;
using nightweave_core::agent_server::BindAddress;
using nightweave_core::agent_server::BodyReadError;
using nightweave_core::agent_server::HttpTransport;
using nightweave_core::agent_server::Reply;
using nightweave_core::agent_server::Routes;
using nightweave_core::agent_server::RunHead;
using nightweave_core::agent_server::RunRoute;
using nightweave_core::agent_server::TransportLimits;

// A run route that refuses anything but JSON before the body, can be held at a gate, and echoes
// what it was given: the body's length, or "too large", or the read error.
class EchoRoute : public RunRoute {
 public:
  tf_fakes::Gate gate;
  std::atomic<int> runs{0};

  std::optional<Reply> before_body(const RunHead& head) const override {
    if (head.content_type != "application/json") return Reply::text(415, "not json");
    return std::nullopt;
  }
  Reply run(const RunHead&, tf::Result<std::string, BodyReadError> body) override {
    runs += 1;
    gate.wait(60s);
    if (!body) return Reply::text(body.error().too_large ? 413 : 400, body.error().too_large ? "too large" : "broken");
    return Reply::json(200, "{\"length\":" + std::to_string(body->size()) + "}");
  }
};

struct Fixture {
  std::shared_ptr<EchoRoute> route = std::make_shared<EchoRoute>();
  std::shared_ptr<HttpTransport> transport;

  explicit Fixture(TransportLimits limits = {}) {
    Routes routes;
    routes.health = [] { return Reply::json(200, R"({"status":"ok"})"); };
    routes.v1_health = [] { return Reply::json(200, R"({"v1":true})"); };
    routes.run = route;
    auto started = HttpTransport::start(BindAddress::loopback, 0, routes, limits);
    EXPECT_TRUE(started.ok());
    transport = std::move(started.value());
  }
  ~Fixture() {
    route->gate.open();
    transport->stop();
  }
  std::string url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(transport->port()) + std::string(path);
  }
};

tf::Result<tf::http::Response, tf::http::Error> call(const std::string& method, const std::string& url,
                                                           std::string body = {},
                                                           std::string content_type = "application/json") {
  tf::http::Request r;
  r.method = method;
  r.url = url;
  r.body = std::move(body);
  if (!content_type.empty()) r.headers.push_back({"content-type", content_type});
  r.headers.push_back({"expect", ""});
  r.timeout = 30s;
  r.max_body_bytes = 1 << 20;
  return tf::http::send(r);
}

// Writes raw bytes and reads until the server closes the connection (or 20 s pass).
std::string raw_exchange(std::uint16_t port, const std::string& bytes) {
  namespace net = boost::asio;
  net::io_context ioc;
  net::ip::tcp::socket socket(ioc);
  socket.connect({net::ip::address_v4::loopback(), port});
  timeval tv{20, 0};
  ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (!bytes.empty()) net::write(socket, net::buffer(bytes));
  std::string out;
  char buf[4096];
  for (;;) {
    boost::system::error_code ec;
    std::size_t n = socket.read_some(net::buffer(buf), ec);
    out.append(buf, n);
    if (ec) break;
  }
  return out;
}

TEST(AgentTransport, RoutesAnswerAndOtherPathsAndMethodsGetEmptyBodies) {
  Fixture f;
  struct Case {
    std::string method, path;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {"GET", "/health", 200, R"({"status":"ok"})"},
      {"GET", "/health?probe=1", 200, R"({"status":"ok"})"},
      {"GET", "/v1/health", 200, R"({"v1":true})"},
      {"POST", "/v1/run", 200, R"({"length":2})"},
      {"GET", "/v1/run", 405, ""},
      {"POST", "/health", 405, ""},
      {"DELETE", "/v1/health", 405, ""},
      {"GET", "/v2/run", 404, ""},
      {"POST", "/v1/run/", 404, ""},
      {"GET", "/", 404, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    auto res = call(c.method, f.url(c.path), c.method == "POST" ? "{}" : "");
    ASSERT_TRUE(res.ok()) << res.error().message;
    EXPECT_EQ(res->status, c.status);
    EXPECT_EQ(res->body, c.body);
  }
}

TEST(AgentTransport, RunBodyIsReadUpToTheLimitAndRefusedPastIt) {
  TransportLimits limits;
  limits.max_body_bytes = 64 * 1024;
  Fixture f(limits);
  auto at_limit = call("POST", f.url("/v1/run"), std::string(limits.max_body_bytes, 'x'));
  ASSERT_TRUE(at_limit.ok());
  EXPECT_EQ(at_limit->body, "{\"length\":" + std::to_string(limits.max_body_bytes) + "}");
  auto over = call("POST", f.url("/v1/run"), std::string(limits.max_body_bytes + 1, 'x'));
  ASSERT_TRUE(over.ok());
  EXPECT_EQ(over->status, 413);
  EXPECT_EQ(over->body, "too large");
}

TEST(AgentTransport, RefusalBeforeTheBodyNeverRunsTheJob) {
  Fixture f;
  auto res = call("POST", f.url("/v1/run"), "{}", "text/plain");
  ASSERT_TRUE(res.ok());
  EXPECT_EQ(res->status, 415);
  EXPECT_EQ(f.route->runs.load(), 0);
  // The slot comes back once the server has seen the deadline pass (the client may see the close
  // a moment earlier).
  tf::testing::eventually([&] { return f.transport->jobs_in_flight() == 0; });
  EXPECT_EQ(f.transport->jobs_in_flight(), 0u);
}

TEST(AgentTransport, OversizedAndMalformedHeadsAreRefusedAndTheConnectionClosed) {
  TransportLimits limits;
  limits.max_head_bytes = 4096;
  Fixture f(limits);
  const std::string head = "GET /health HTTP/1.1\r\nHost: x\r\nX-Pad: " + std::string(8192, 'a') + "\r\n\r\n";
  const std::string answer = raw_exchange(f.transport->port(), head);
  EXPECT_EQ(answer.rfind("HTTP/1.1 431", 0), 0u) << answer;
  const std::string garbage = raw_exchange(f.transport->port(), "NOT HTTP AT ALL\r\n\r\n");
  EXPECT_EQ(garbage.rfind("HTTP/1.1 400", 0), 0u) << garbage;
  EXPECT_EQ(f.route->runs.load(), 0);
}

TEST(AgentTransport, SilentAndSlowConnectionsAreClosedAtTheRequestTimeout) {
  TransportLimits limits;
  limits.request_timeout = 300ms;
  Fixture f(limits);
  // Nothing sent at all, then half a head: each read ends with the server closing, no answer.
  EXPECT_EQ(raw_exchange(f.transport->port(), ""), "");
  EXPECT_EQ(raw_exchange(f.transport->port(), "GET /health HTTP/1.1\r\nHost"), "");
  // A body that never arrives whole holds no job slot afterwards.
  EXPECT_EQ(raw_exchange(f.transport->port(),
                         "POST /v1/run HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                         "Content-Length: 100\r\n\r\n{\"a\""),
            "");
  EXPECT_EQ(f.route->runs.load(), 0);
  // The slot comes back once the server has seen the deadline pass (the client may see the close
  // a moment earlier).
  tf::testing::eventually([&] { return f.transport->jobs_in_flight() == 0; });
  EXPECT_EQ(f.transport->jobs_in_flight(), 0u);
}

TEST(AgentTransport, KeepAliveServesSeveralRequestsOnOneConnection) {
  Fixture f;
  const std::string two = "GET /health HTTP/1.1\r\nHost: x\r\n\r\n"
                          "POST /v1/run HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                          "Content-Length: 3\r\nConnection: close\r\n\r\n[1]";
  const std::string answer = raw_exchange(f.transport->port(), two);
  EXPECT_NE(answer.find(R"({"status":"ok"})"), std::string::npos) << answer;
  EXPECT_NE(answer.find(R"({"length":3})"), std::string::npos) << answer;
}

TEST(AgentTransport, JobsOverTheLimitAreRefusedAtOnceWhileHealthKeepsAnswering) {
  TransportLimits limits;
  limits.max_jobs_in_flight = 3;
  Fixture f(limits);
  f.route->gate.close();

  std::vector<std::thread> clients;
  std::vector<int> statuses(limits.max_jobs_in_flight, 0);
  for (std::size_t i = 0; i < limits.max_jobs_in_flight; ++i) {
    clients.emplace_back([&, i] {
      auto res = call("POST", f.url("/v1/run"), "{}");
      statuses[i] = res.ok() ? res->status : -1;
    });
  }
  ASSERT_TRUE(f.route->gate.wait_for_arrivals(static_cast<int>(limits.max_jobs_in_flight)));
  EXPECT_EQ(f.transport->jobs_in_flight(), limits.max_jobs_in_flight);

  auto busy = call("POST", f.url("/v1/run"), "{}");
  ASSERT_TRUE(busy.ok());
  EXPECT_EQ(busy->status, 503);
  EXPECT_EQ(busy->body, R"({"detail":"node busy"})");
  for (const char* path : {"/health", "/v1/health"}) {
    auto health = call("GET", f.url(path));
    ASSERT_TRUE(health.ok());
    EXPECT_EQ(health->status, 200);
  }

  f.route->gate.open();
  for (auto& t : clients) t.join();
  for (int s : statuses) EXPECT_EQ(s, 200);
  EXPECT_EQ(f.transport->jobs_in_flight(), 0u);
  auto again = call("POST", f.url("/v1/run"), "{}");
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->status, 200);
}

TEST(AgentTransport, PortZeroBindsLoopbackAndABusyPortIsAnError) {
  Fixture f;
  auto second = HttpTransport::start(BindAddress::any, f.transport->port(), Routes{});
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error(), std::errc::address_in_use);
}

}  // namespace
