// Failures while serving, made through the transport's fault points: a run body whose storage
// cannot be had, any other failure on one connection, a failure of the serving loop itself, a
// shortage of memory while accepting or in a route on the I/O thread, and failures on a job's
// thread. One connection's failure ends that connection alone, with a line, and gives back what it
// held; a shortage ends nothing but the newcomer or the request at hand (answered 503 node busy),
// and accepting resumes; any other failure of the loop's own ends serving with a line and a closed
// listener; nothing on a job's thread ends the process.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "echo_transport.hpp"
#include "nightweave_core/agent/node_runtime.hpp"
#include "nightweave_core/agent_server/agent_state.hpp"
#include "nightweave_core/agent_server/health_routes.hpp"
#include "nightweave_core/agent_server/server.hpp"
#include "nightweave_core/crypto/node_keys.hpp"
#include "tf/testing/log_capture.hpp"
#include "tf/testing/loopback.hpp"
#include "tf/testing/thread_start.hpp"
#include "tf/testing/wait.hpp"

namespace {

using namespace agent_transport_test;

constexpr const char* kHealth = "GET /v1/health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";

std::string send_closing(std::uint16_t port, const std::string& request) {
  auto fd = tf::testing::connect_loopback(port);
  if (!fd.valid()) return "(no connection)";
  set_timeouts(fd.get(), 20s);
  if (!send_all(fd.get(), request)) return "(not sent)";
  return read_to_close(fd.get());
}

std::string small_job() { return run_head("Content-Length: 2\r\nConnection: close\r\n") + "{}"; }

// A fault point that throws `failure` at its `n`th call and does nothing at the others.
template <typename Failure>
std::function<void()> fails_at_call(int n, Failure failure) {
  auto calls = std::make_shared<std::atomic<int>>(0);
  return [calls, n, failure] {
    if (++*calls == n) throw failure;
  };
}

// A fault point that throws `failure` at its calls `first` to `first + count - 1`.
template <typename Failure>
std::function<void()> fails_at_calls(int first, int count, Failure failure) {
  auto calls = std::make_shared<std::atomic<int>>(0);
  return [calls, first, count, failure] {
    const int call = ++*calls;
    if (call >= first && call < first + count) throw failure;
  };
}

int count_lines_with(const tf::testing::LogCapture& log, const std::string& part) {
  int n = 0;
  for (const auto& line : log.lines()) n += line.find(part) != std::string::npos ? 1 : 0;
  return n;
}

TEST(AgentTransportFailures, OneConnectionsFailureEndsItAloneWithALineAndGivesBackWhatItHeld) {
  const std::string body(4000, 'x');
  const std::string declared = run_head("Content-Length: 4000\r\nConnection: close\r\n") + body;
  std::string chunked = run_head("Transfer-Encoding: chunked\r\nConnection: close\r\n");
  for (int i = 0; i < 4; ++i) chunked += "3e8\r\n" + std::string(1000, 'x') + "\r\n";
  chunked += "0\r\n\r\n";
  struct Case {
    std::string name;
    std::string request;
    bool out_of_memory;  // else a failure the body reader does not expect
    std::string answer;  // the failing upload's, "" for none
    std::string line;
  };
  const Case cases[] = {
      {"a declared length that cannot be stored", declared, true, R"({"detail":"node busy"})",
       "a run body from 127.0.0.1 could not be stored (4000 bytes): refused as node busy"},
      {"chunks that cannot be stored", chunked, true, R"({"detail":"node busy"})",
       "a run body from 127.0.0.1 could not be stored (chunked): refused as node busy"},
      {"another failure in the body reader", declared, false, "",
       "serving a connection from 127.0.0.1 failed (the reader broke); that connection is closed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // One connection and one upload for the address: whatever the failed connection kept would
    // keep the next request out.
    TransportLimits limits;
    limits.max_connections_per_address = 1;
    limits.max_uploads_per_address = 1;
    TransportFaults faults;
    faults.body_storage = [oom = c.out_of_memory](std::size_t bytes) {
      if (bytes < 1000) return;
      if (oom) throw std::bad_alloc();
      throw std::runtime_error("the reader broke");
    };
    tf::testing::LogCapture log;
    Fixture f(limits, {}, faults);
    const std::uint16_t port = f.transport->port();

    const Answer refused = parse_answer(send_closing(port, c.request));
    if (c.answer.empty()) {
      EXPECT_EQ(refused.status, 0);
    } else {
      EXPECT_EQ(refused.status, 503);
      EXPECT_EQ(refused.body, c.answer);
    }
    EXPECT_EQ(f.route->runs.load(), 0);

    const Answer health = parse_answer(send_closing(port, kHealth));
    EXPECT_EQ(health.status, 200);
    EXPECT_EQ(health.body, R"({"v1":true})");
    for (int i = 0; i < 2; ++i) {
      const Answer job = parse_answer(send_closing(port, small_job()));
      EXPECT_EQ(job.status, 200);
      EXPECT_EQ(job.body, R"({"length":2})");
    }
    EXPECT_TRUE(f.transport->serving());
    EXPECT_EQ(f.serving_ended->load(), 0);
    EXPECT_EQ(count_lines_with(log, c.line), 1) << log.text();
    EXPECT_EQ(log.lines().size(), 1u) << log.text();
  }
}

TEST(AgentTransportFailures, AFailureAsANewcomerBeginsToBeServedEndsItAlone) {
  // One connection for the address: a count kept by the failed newcomer would keep the next out.
  TransportLimits limits;
  limits.max_connections_per_address = 1;
  TransportFaults faults;
  faults.connection_start = fails_at_call(1, std::bad_alloc());
  tf::testing::LogCapture log;
  Fixture f(limits, {}, faults);
  const std::uint16_t port = f.transport->port();

  EXPECT_EQ(send_closing(port, kHealth), "");
  EXPECT_EQ(parse_answer(send_closing(port, kHealth)).status, 200);
  const Answer job = parse_answer(send_closing(port, small_job()));
  EXPECT_EQ(job.status, 200);
  EXPECT_EQ(job.body, R"({"length":2})");
  EXPECT_TRUE(f.transport->serving());
  EXPECT_EQ(f.serving_ended->load(), 0);
  EXPECT_EQ(count_lines_with(log,
                             "serving a connection from 127.0.0.1 failed (std::bad_alloc); that connection is "
                             "closed and the others are served on"),
            1)
      << log.text();
  EXPECT_EQ(log.lines().size(), 1u) << log.text();
}

TEST(AgentTransportFailures, AFailureOfTheLoopItselfEndsServingWithALineAndAClosedListener) {
  TransportLimits limits;
  // Far beyond the test's own bound: a stop that waited on answers no one can write would show.
  limits.drain_timeout = std::chrono::minutes(5);
  TransportFaults faults;
  // The second connection accepted breaks the loop.
  faults.accepted = fails_at_call(2, std::runtime_error("the loop broke"));
  tf::testing::LogCapture log;
  Fixture f(limits, {}, faults);
  const std::uint16_t port = f.transport->port();
  f.route->gate.close();
  auto held = tf::testing::connect_loopback(port);
  set_timeouts(held.get(), 20s);
  ASSERT_TRUE(send_all(held.get(), small_job()));
  ASSERT_TRUE(f.route->gate.wait_for_arrivals(1));

  auto breaking = tf::testing::connect_loopback(port);
  ASSERT_TRUE(breaking.valid());
  ASSERT_TRUE(tf::testing::eventually([&] { return !f.transport->serving(); }));

  EXPECT_FALSE(tf::testing::listening(port));
  EXPECT_EQ(f.serving_ended->load(), 1);
  EXPECT_EQ(count_lines_with(log,
                             "agent server: serving ended (the loop broke); the listener is closed and callers "
                             "are refused"),
            1)
      << log.text();
  // The job in flight is cancelled, and its caller is not left waiting.
  EXPECT_EQ(read_to_close(held.get()), "");
  EXPECT_TRUE(tf::testing::eventually([&] { return f.route->cancelled.load() == 1; }));
  EXPECT_EQ(f.route->booked.load(), 0);
  auto transport = f.transport;
  EXPECT_TRUE(tf::testing::ends_within_bound([transport] { transport->stop(); }));
  f.transport.reset();
}

TEST(AgentTransportFailures, AnAgentWhoseLoopFailedSaysItIsUnhealthy) {
  namespace as = nightweave_core::agent_server;
  auto keys = nightweave_core::crypto::NodeKeys::generate();
  const auto self = as::self_device_trust_entry("n-1");
  // No model runtime listens on port 1: the start's model list comes back empty at once.
  nightweave_core::agent::AgentConfig config{.node_id = "n-1",
                                             .box_secret = nightweave_core::crypto::SecretBytes(keys.box_private),
                                             .ollama_url = "http://127.0.0.1:1",
                                             .trust_class = self.trust_class,
                                             .owner_id = self.owner_id,
                                             .customer_id = self.customer_id,
                                             .trust_domain = self.trust_domain,
                                             .scheduler_url = std::nullopt,
                                             .backend_ok = as::default_backend_ok(),
                                             .kill_notify = as::default_kill_notify(),
                                             .signing_key = keys.signing_key().value(),
                                             .heartbeat_interval_secs = 1.0};
  const auto backend_ok = config.backend_ok;
  TransportFaults faults;
  faults.accepted = [] { throw std::runtime_error("the loop broke"); };
  tf::testing::LogCapture log;
  auto started = as::start_agent_server(std::move(config), std::make_shared<nightweave_core::agent::NodeRuntime>(), {},
                                        0, {}, faults);
  ASSERT_TRUE(started.ok());
  EXPECT_TRUE(tf::testing::eventually([&] {
    (void)tf::testing::connect_loopback(started->port);
    return !started->serve_task->serving();
  }));
  EXPECT_FALSE(backend_ok->get());
  const std::string health = as::v1_health_reply(*started->state).body;
  EXPECT_NE(health.find(R"("healthy":false)"), std::string::npos) << health;
  EXPECT_NE(health.find(R"("watchdog_state":"degraded")"), std::string::npos) << health;
  EXPECT_FALSE(tf::testing::listening(started->port));
  auto task = started->serve_task;
  EXPECT_TRUE(tf::testing::ends_within_bound([task] { task->stop(); }));
}

TEST(AgentTransportFailures, AJobThatCannotBeHandedToThePoolIsRefusedAndGivesItsSlotBack) {
  // One slot: a slot kept by the failed handing over would keep every later job out.
  TransportLimits limits;
  limits.max_jobs_in_flight = 1;
  TransportFaults faults;
  faults.job_handover = fails_at_call(1, std::bad_alloc());
  tf::testing::LogCapture log;
  Fixture f(limits, {}, faults);
  const std::uint16_t port = f.transport->port();

  const Answer refused = parse_answer(send_closing(port, small_job()));
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.body, R"({"detail":"node busy"})");
  EXPECT_EQ(f.route->runs.load(), 0);
  EXPECT_EQ(f.transport->jobs_in_flight(), 0u);
  for (int i = 0; i < 2; ++i) {
    const Answer next = parse_answer(send_closing(port, small_job()));
    EXPECT_EQ(next.status, 200);
    EXPECT_EQ(next.body, R"({"length":2})");
  }
  EXPECT_TRUE(f.transport->serving());
  EXPECT_EQ(count_lines_with(log, "agent server: a job from 127.0.0.1 could not be handed to a job thread"), 1)
      << log.text();
  auto transport = f.transport;
  EXPECT_TRUE(tf::testing::ends_within_bound([transport] { transport->stop(); }));
  f.transport.reset();
}

TEST(AgentTransportFailures, AFailureOnAJobsThreadIsLoggedAndServingGoesOn) {
  struct Case {
    std::string name;
    std::string body;
    bool handover_fails;
    int status;          // the caller's answer, 0 for none
    std::string answer;  // its body
    std::string line;
  };
  const Case cases[] = {
      {"a job that throws", "throw", false, 500, "", "agent server: a job failed (the job broke); it is answered 500"},
      {"a job short of memory", "no memory", false, 503, R"({"detail":"node busy"})",
       "agent server: a job from 127.0.0.1 could not get memory: refused as node busy"},
      {"an answer that cannot be handed over", "{}", true, 0, "",
       "agent server: the answer of a job from 127.0.0.1 could not be handed over (no memory); its connection is "
       "closed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TransportLimits limits;
    limits.max_jobs_in_flight = 1;
    TransportFaults faults;
    if (c.handover_fails) faults.answer_handover = fails_at_call(1, std::runtime_error("no memory"));
    tf::testing::LogCapture log;
    Fixture f(limits, {}, faults);
    const std::uint16_t port = f.transport->port();

    const std::string request =
        run_head("Content-Length: " + std::to_string(c.body.size()) + "\r\nConnection: close\r\n") + c.body;
    const Answer answer = parse_answer(send_closing(port, request));
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.body, c.answer);
    // The one slot is back and the one job thread serves on.
    ASSERT_TRUE(tf::testing::eventually([&] { return f.transport->jobs_in_flight() == 0; }));
    EXPECT_EQ(parse_answer(send_closing(port, kHealth)).status, 200);
    const Answer next = parse_answer(send_closing(port, small_job()));
    EXPECT_EQ(next.status, 200);
    EXPECT_EQ(next.body, R"({"length":2})");
    EXPECT_TRUE(f.transport->serving());
    EXPECT_EQ(count_lines_with(log, c.line), 1) << log.text();
  }
}

TEST(AgentTransportFailures, AShortageWhileAcceptingEndsNothingAndAcceptingResumes) {
  const std::string lost =
      "agent server: a connection could not be accepted (std::bad_alloc); it is closed and accepting resumes after "
      "a moment";
  const std::string loop_short =
      "agent server: a step of the serving loop could not get memory (std::bad_alloc); serving goes on and "
      "accepting resumes after a moment";
  struct Case {
    std::string name;
    std::function<void(TransportFaults&)> fail;
    int first_status;  // the first caller's answer, 0 for none
    std::string line;
  };
  const Case cases[] = {
      // The loop's own allocation for a newcomer's socket failing drops the accept's handler unrun.
      {"the accepted socket cannot be set up",
       [](TransportFaults& f) { f.socket_setup = fails_at_call(1, std::bad_alloc()); }, 0, lost},
      // The first arming is as serving begins: the newcomer is served, accepting waits, and its
      // first try after the back-off fails too.
      {"the accept cannot be armed again, twice",
       [](TransportFaults& f) { f.accept_arming = fails_at_calls(2, 2, std::bad_alloc()); }, 200, loop_short},
      {"the loop short of memory as a newcomer comes",
       [](TransportFaults& f) { f.accepted = fails_at_call(1, std::bad_alloc()); }, 0, loop_short},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // One connection for the address: a count kept for the lost newcomer would keep the next out.
    TransportLimits limits;
    limits.max_connections_per_address = 1;
    TransportFaults faults;
    c.fail(faults);
    tf::testing::LogCapture log;
    Fixture f(limits, {}, faults);
    const std::uint16_t port = f.transport->port();

    EXPECT_EQ(parse_answer(send_closing(port, kHealth)).status, c.first_status);
    const Answer health = parse_answer(send_closing(port, kHealth));
    EXPECT_EQ(health.status, 200);
    EXPECT_EQ(health.body, R"({"v1":true})");
    const Answer job = parse_answer(send_closing(port, small_job()));
    EXPECT_EQ(job.status, 200);
    EXPECT_EQ(job.body, R"({"length":2})");
    EXPECT_TRUE(f.transport->serving());
    EXPECT_TRUE(tf::testing::listening(port));
    EXPECT_EQ(f.serving_ended->load(), 0);
    EXPECT_EQ(count_lines_with(log, c.line), 1) << log.text();
    EXPECT_EQ(log.lines().size(), 1u) << log.text();
  }
}

TEST(AgentTransportFailures, ARouteShortOfMemoryOnTheIOThreadIsAnsweredNodeBusyAndAnyOtherFailure500) {
  using Fault = EchoRoute::Fault;
  const std::string busy = R"({"detail":"node busy"})";
  struct Case {
    std::string name;
    Fault fault;
    std::string request;
    int status;
    std::string answer;
    std::string line;  // "" for none
  };
  const Case cases[] = {
      {"the health route", Fault::health_short_of_memory, kHealth, 503, busy,
       "agent server: a request from 127.0.0.1 could not get memory (the health route): refused as node busy"},
      {"the check of a run head", Fault::head_short_of_memory, small_job(), 503, busy,
       "agent server: a request from 127.0.0.1 could not get memory (the check of a run head): refused as node "
       "busy"},
      {"the admission of a run", Fault::admit_short_of_memory, small_job(), 503, busy,
       "agent server: a request from 127.0.0.1 could not get memory (the admission of a run): refused as node busy"},
      {"another failure of the admission", Fault::admit_breaks, small_job(), 500, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // One slot and one connection for the address: whatever the refusal kept would keep the next
    // request out.
    TransportLimits limits;
    limits.max_jobs_in_flight = 1;
    limits.max_connections_per_address = 1;
    tf::testing::LogCapture log;
    Fixture f(limits);
    const std::uint16_t port = f.transport->port();
    f.route->next_fault = c.fault;

    const Answer refused = parse_answer(send_closing(port, c.request));
    EXPECT_EQ(refused.status, c.status);
    EXPECT_EQ(refused.body, c.answer);
    EXPECT_EQ(f.route->runs.load(), 0);
    EXPECT_EQ(f.transport->jobs_in_flight(), 0u);
    EXPECT_EQ(parse_answer(send_closing(port, kHealth)).status, 200);
    const Answer job = parse_answer(send_closing(port, small_job()));
    EXPECT_EQ(job.status, 200);
    EXPECT_EQ(job.body, R"({"length":2})");
    EXPECT_TRUE(f.transport->serving());
    if (c.line.empty()) {
      EXPECT_TRUE(log.lines().empty()) << log.text();
    } else {
      EXPECT_EQ(count_lines_with(log, c.line), 1) << log.text();
      EXPECT_EQ(log.lines().size(), 1u) << log.text();
    }
  }
}

}  // namespace
