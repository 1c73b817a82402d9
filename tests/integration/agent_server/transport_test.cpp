// The agent's HTTP transport with stand-in routes: routing, the request limits, keep-alive, the
// bound on jobs in flight while the health routes keep answering, and the transport against
// hostile clients: bounded read buffers, slots for jobs not uploads, the descriptor limit, early
// refusals the client can read, and a stop that drains.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <ctime>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "echo_transport.hpp"
#include "nightweave_core/agent_server/http_transport.hpp"
#include "tf/http.hpp"
#include "tf/testing/child.hpp"
#include "tf/testing/loopback.hpp"
#include "tf/testing/thread_start.hpp"
#include "tf/testing/wait.hpp"
#include "tf_fakes/http_server.hpp"

namespace {

using namespace agent_transport_test;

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

TEST(AgentTransport, SilentAndSlowConnectionsAreClosedAtTheirTimeouts) {
  TransportLimits limits;
  limits.idle_timeout = 300ms;
  limits.request_timeout = 300ms;
  limits.body_timeout = 300ms;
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
  EXPECT_EQ(f.transport->jobs_in_flight(), 0u);
}

TEST(AgentTransport, KeepAliveServesSeveralRequestsOnOneConnection) {
  Fixture f;
  const std::string two =
      "GET /health HTTP/1.1\r\nHost: x\r\n\r\n"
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

// ---- against hostile clients --------------------------------------------------------------

// What one connection with an unended line may add to the process's resident memory: its read
// buffer's bound (2 MiB and a little) with room for the client's thread. Sanitizers multiply it:
// AddressSanitizer keeps freed memory a while, so every size the growing buffer passed through
// stays resident; ThreadSanitizer adds four bytes of shadow to each byte touched.
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TF_TEST_ASAN 1
#endif
#if __has_feature(thread_sanitizer)
#define TF_TEST_TSAN 1
#endif
#endif
#if defined(__SANITIZE_THREAD__) || defined(TF_TEST_TSAN)
constexpr std::size_t kGrowthPerConnection = 24u << 20;
#elif defined(__SANITIZE_ADDRESS__) || defined(TF_TEST_ASAN)
constexpr std::size_t kGrowthPerConnection = 12u << 20;
#else
constexpr std::size_t kGrowthPerConnection = 4u << 20;
#endif

// A line of /proc/self/status in bytes ("VmRSS", "VmHWM").
std::size_t status_bytes(const std::string& field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(field + ":")) return std::stoull(line.substr(field.size() + 1)) * 1024;
  }
  return 0;
}

double process_cpu_seconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

TEST(AgentTransportHostile, UnendedChunkLineOrTrailerIsRefusedAtTheBufferBound) {
  constexpr int kConnections = 4;
  constexpr std::size_t kOffered = 48u << 20;  // what each client would send if let
  struct Case {
    std::string name;
    std::string after_head;  // then 'a' without end
  };
  const Case cases[] = {
      {"chunk-size line", "1;"},
      {"trailer", "0\r\nX-Trailer: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    std::ofstream("/proc/self/clear_refs") << "5";  // the peak below is this case's own
    const std::size_t before = status_bytes("VmRSS");
    std::vector<std::size_t> sent(kConnections, 0);
    std::vector<std::string> answers(kConnections);
    std::vector<std::thread> clients;
    for (int i = 0; i < kConnections; ++i) {
      clients.emplace_back([&, i] {
        auto fd = tf::testing::connect_loopback(f.transport->port());
        ASSERT_TRUE(fd.valid());
        set_timeouts(fd.get(), 20s);
        if (!send_all(fd.get(), run_head("Transfer-Encoding: chunked\r\n") + c.after_head)) return;
        const std::string block(64 * 1024, 'a');
        while (sent[i] < kOffered && send_all(fd.get(), block)) sent[i] += block.size();
        answers[i] = read_to_close(fd.get());
      });
    }
    for (auto& t : clients) t.join();
    const std::size_t peak = status_bytes("VmHWM");
    for (int i = 0; i < kConnections; ++i) {
      SCOPED_TRACE(i);
      // Cut off near the bound: the server stopped reading long before the client stopped offering.
      EXPECT_LT(sent[i], kOffered);
      // Answered 400, unless the close overtook the answer.
      if (!answers[i].empty()) {
        EXPECT_EQ(answers[i].rfind("HTTP/1.1 400", 0), 0u) << answers[i].substr(0, 80);
      }
    }
    ::testing::Test::RecordProperty("rss_growth_bytes_" + std::to_string(&c - cases),
                                    std::to_string(peak - std::min(peak, before)));
    EXPECT_LT(peak - std::min(peak, before), kConnections * kGrowthPerConnection)
        << "RSS before " << before << ", peak " << peak;
    EXPECT_EQ(f.route->runs.load(), 0);
  }
}

TEST(AgentTransportHostile, StalledUploadsHoldNoSlotAndRefusalsKeepTheirOwnStatus) {
  TransportLimits limits;
  limits.max_jobs_in_flight = 2;
  Fixture f(limits);
  // Eight uploads that announce a body and send one byte of it.
  std::vector<tf::UniqueFd> stalled;
  for (int i = 0; i < 8; ++i) {
    stalled.push_back(tf::testing::connect_loopback(f.transport->port()));
    ASSERT_TRUE(stalled.back().valid());
    ASSERT_TRUE(send_all(stalled.back().get(), run_head("Content-Length: 1000\r\n") + "{"));
  }
  auto served = call("POST", f.url("/v1/run"), "{}");
  ASSERT_TRUE(served.ok());
  EXPECT_EQ(served->status, 200);
  EXPECT_EQ(served->body, R"({"length":2})");

  // Every slot held by a job: a body refused on its own merits keeps its status.
  f.route->gate.close();
  std::vector<std::thread> jobs;
  for (std::size_t i = 0; i < limits.max_jobs_in_flight; ++i) {
    jobs.emplace_back([&] { EXPECT_EQ(call("POST", f.url("/v1/run"), "{}")->status, 200); });
  }
  ASSERT_TRUE(f.route->gate.wait_for_arrivals(static_cast<int>(limits.max_jobs_in_flight) + 1));
  struct Case {
    std::string body, content_type;
    int status;
  };
  for (const Case& c :
       {Case{"{}", "text/plain", 415}, Case{"bad", "application/json", 422}, Case{"{}", "application/json", 503}}) {
    SCOPED_TRACE(c.status);
    auto res = call("POST", f.url("/v1/run"), c.body, c.content_type);
    ASSERT_TRUE(res.ok());
    EXPECT_EQ(res->status, c.status);
  }
  f.route->gate.open();
  for (auto& t : jobs) t.join();
  EXPECT_EQ(f.route->booked.load(), 1 + static_cast<int>(limits.max_jobs_in_flight));
}

TEST(AgentTransportHostile, EarlyRefusalsOfALargeBodyReachTheClientEveryTime) {
  TransportLimits limits;
  limits.max_uploads = 1;
  Fixture f(limits);
  // One upload holds the only upload place, so the next run request is refused before its body.
  auto holder = tf::testing::connect_loopback(f.transport->port());
  ASSERT_TRUE(holder.valid());
  ASSERT_TRUE(send_all(holder.get(), run_head("Content-Length: 1000\r\n") + "{"));
  const std::string body(1900 * 1000, ' ');
  ASSERT_TRUE(tf::testing::eventually([&] {
    auto res = call("POST", f.url("/v1/run"), body);
    return res.ok() && res->status == 503;
  }));
  struct Case {
    std::string content_type;
    int status;
  };
  for (const Case& c : {Case{"text/plain", 415}, Case{"application/json", 503}}) {
    int read = 0;
    for (int i = 0; i < 20; ++i) {
      auto res = call("POST", f.url("/v1/run"), body, c.content_type);
      if (res.ok() && res->status == c.status) ++read;
    }
    EXPECT_EQ(read, 20) << c.status;
  }
  EXPECT_EQ(f.route->runs.load(), 0);
}

TEST(AgentTransportHostile, AtTheDescriptorLimitHealthAndJobsAreStillServedWithoutSpinning) {
  TransportLimits limits;
  limits.idle_timeout = 60s;  // room is made by displacing idle connections, not by their timeout
  Fixture f(limits);
  // The probes' sockets exist before the limit is reached.
  tf::UniqueFd health(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  tf::UniqueFd job(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(health.valid() && job.valid());

  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit low = saved;
  low.rlim_cur = 64;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  struct Restore {
    rlimit saved;
    ~Restore() { ::setrlimit(RLIMIT_NOFILE, &saved); }
  } restore{saved};

  constexpr int kIdle = 150;
  tf::platform::SpawnOptions options;
  options.program = TF_AGENT_IDLE_CLIENTS;
  options.args = {std::to_string(f.transport->port()), std::to_string(kIdle)};
  auto child = tf::testing::start_child(std::move(options), true);
  ASSERT_TRUE(child.ok());
  struct Reap {
    pid_t pid;
    ~Reap() {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  } reap{child->pid};
  ASSERT_EQ(child->first_line, "connected " + std::to_string(kIdle));

  // More idle connections than descriptors: the server does not spin over them.
  const double cpu_before = process_cpu_seconds();
  std::this_thread::sleep_for(1s);
  EXPECT_LT(process_cpu_seconds() - cpu_before, 0.3);

  auto exchange = [&](int fd, const std::string& request) {
    set_timeouts(fd, 1s);  // the answer must come within a second
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(f.transport->port());
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0)
      return std::string("(no connection)");
    if (!send_all(fd, request)) return std::string("(not sent)");
    return read_to_close(fd);
  };
  const std::string health_answer =
      exchange(health.get(), "GET /v1/health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(health_answer.rfind("HTTP/1.1 200", 0), 0u) << health_answer;
  EXPECT_NE(health_answer.find(R"({"v1":true})"), std::string::npos);
  const std::string job_answer = exchange(job.get(), run_head("Content-Length: 2\r\nConnection: close\r\n") + "{}");
  EXPECT_EQ(job_answer.rfind("HTTP/1.1 200", 0), 0u) << job_answer;
  EXPECT_NE(job_answer.find(R"({"length":2})"), std::string::npos);
}

// Whether the server has closed the connection (without waiting).
bool closed_by_server(int fd) {
  char byte;
  const ssize_t n = ::recv(fd, &byte, 1, MSG_DONTWAIT);
  return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

TEST(AgentTransportHostile, AtTheConnectionCapTheLongestIdleOrAStaleHeadMakesRoom) {
  TransportLimits limits;
  limits.max_connections = 4;
  limits.idle_timeout = 60s;
  Fixture f(limits);
  std::vector<tf::UniqueFd> idle;
  for (int i = 0; i < 4; ++i) idle.push_back(tf::testing::connect_loopback(f.transport->port()));
  // The first to arrive has waited longest.
  auto health = call("GET", f.url("/health"));
  ASSERT_TRUE(health.ok());
  EXPECT_EQ(health->status, 200);
  EXPECT_TRUE(tf::testing::eventually([&] { return closed_by_server(idle[0].get()); }));
  for (int i = 1; i < 4; ++i) EXPECT_FALSE(closed_by_server(idle[i].get())) << i;

  // Four connections in the middle of a fresh head: none makes room, so a newcomer is closed
  // unanswered (once the idle ones' closes have reached the server).
  idle.clear();
  std::vector<tf::UniqueFd> heads;
  for (int i = 0; i < 4; ++i) {
    heads.push_back(tf::testing::connect_loopback(f.transport->port()));
    ASSERT_TRUE(send_all(heads.back().get(), "GET /health HTTP/1.1\r\n"));
  }
  const std::string probe = "GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  EXPECT_TRUE(
      tf::testing::eventually([&] { return tf::testing::send_and_receive(f.transport->port(), probe).empty(); }));
  // One of them finishing its head is answered.
  ASSERT_TRUE(send_all(heads[0].get(), "Host: x\r\nConnection: close\r\n\r\n"));
  set_timeouts(heads[0].get(), 20s);
  EXPECT_EQ(read_to_close(heads[0].get()).rfind("HTTP/1.1 200", 0), 0u);
  // Heads that have not arrived after a while make room for a newcomer.
  heads.push_back(tf::testing::connect_loopback(f.transport->port()));
  ASSERT_TRUE(send_all(heads.back().get(), "GET /health HTTP/1.1\r\n"));
  EXPECT_TRUE(tf::testing::eventually(
      [&] { return tf::testing::send_and_receive(f.transport->port(), probe).rfind("HTTP/1.1 200", 0) == 0; }));
}

TEST(AgentTransportHostile, StopLetsJobsInFlightAnswer) {
  TransportLimits limits;
  limits.drain_timeout = 60s;  // a bound against a hang only: the jobs end when the gate opens
  Fixture f(limits);
  f.route->gate.close();
  std::vector<std::thread> clients;
  std::vector<int> statuses(3, 0);
  for (int i = 0; i < 3; ++i) {
    clients.emplace_back([&, i] {
      auto res = call("POST", f.url("/v1/run"), "{}");
      statuses[i] = res.ok() ? res->status : -1;
    });
  }
  ASSERT_TRUE(f.route->gate.wait_for_arrivals(3));
  std::thread stopper([&] { f.transport->stop(); });
  // Once the stop refuses new connections, the jobs in flight are let through.
  EXPECT_TRUE(tf::testing::eventually([&] { return !tf::testing::listening(f.transport->port()); }));
  f.route->gate.open();
  for (auto& t : clients) t.join();
  stopper.join();
  for (int s : statuses) EXPECT_EQ(s, 200);
  EXPECT_EQ(f.route->booked.load(), 3);
  EXPECT_EQ(f.route->cancelled.load(), 0);
}

TEST(AgentTransportHostile, AJobAdmittedAfterTheStopEndedTheJobPoolIsRefusedNotLost) {
  TransportLimits limits;
  limits.drain_timeout = 0ms;  // the stop goes on at once, whether or not its drain has begun
  auto threads = std::make_shared<tf::testing::ThreadStarts>();
  std::weak_ptr<HttpTransport> released;
  {
    Fixture f(limits, tf::testing::thread_starter([](int) { return false; }, threads));
    released = f.transport;
    f.route->admit_gate.close();
    std::optional<tf::Result<tf::http::Response, tf::http::Error>> answer;
    std::thread client([&] { answer.emplace(call("POST", f.url("/v1/run"), "{}")); });
    // The body has arrived and the I/O thread admits the job: the stop's drain waits behind it.
    ASSERT_TRUE(f.route->admit_gate.wait_for_arrivals(1));
    std::thread stopper([&] { f.transport->stop(); });
    // The stop has ended the job pool (the I/O thread alone is left) before the job is handed to it.
    EXPECT_TRUE(tf::testing::eventually([&] { return threads->running.load() == 1; }));
    f.route->admit_gate.open();
    stopper.join();
    client.join();
    EXPECT_TRUE(answer->ok()) << answer->error().message;
    if (answer->ok()) {
      EXPECT_EQ((*answer)->status, 503);
      EXPECT_EQ((*answer)->body, R"({"detail":"node busy"})");
    }
    EXPECT_EQ(f.route->runs.load(), 0);
    EXPECT_EQ(f.transport->jobs_in_flight(), 0u);
    EXPECT_EQ(threads->running.load(), 0);
    f.transport.reset();
  }
  // Nothing left behind holds the transport.
  EXPECT_TRUE(released.expired());
}

TEST(AgentTransportHostile, StopCancelsJobsThatOutlastTheDrainAndLeavesNoThread) {
  // A thread started and joined first, so that threads a runtime starts beside the first one of
  // the process (ThreadSanitizer's own, for one) are there before the count.
  std::thread([] {}).join();
  const long threads_before = tf::testing::thread_count(::getpid());
  TransportLimits limits;
  limits.drain_timeout = 200ms;
  std::vector<int> statuses(3, 0);
  {
    Fixture f(limits);
    f.route->gate.close();  // never opened before the stop: a runtime that never answers
    std::vector<std::thread> clients;
    for (int i = 0; i < 3; ++i) {
      clients.emplace_back([&, i] {
        auto res = call("POST", f.url("/v1/run"), "{}");
        statuses[i] = res.ok() ? res->status : -1;
      });
    }
    ASSERT_TRUE(f.route->gate.wait_for_arrivals(3));
    f.transport->stop();
    for (auto& t : clients) t.join();
    EXPECT_EQ(f.route->cancelled.load(), 3);
    EXPECT_EQ(f.route->booked.load(), 0);
    EXPECT_EQ(f.transport->jobs_in_flight(), 0u);
  }
  // The cancelled jobs' answers went out in the last moment.
  for (int s : statuses) EXPECT_EQ(s, 503);
  EXPECT_EQ(tf::testing::thread_count(::getpid()), threads_before);
}

}  // namespace
