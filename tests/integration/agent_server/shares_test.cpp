// Each client address gets a share of the connections and of the uploads: one address that
// fills its share with heads that never end, refused heads left silent, stalled uploads or idle
// keep-alive connections keeps nobody else out, and at the full cap the crowd of addresses that
// each hold more gives way to a client with a few. The server listens on 127.0.0.1; the attacker
// connects from there (a crowd also from 127.0.0.3 onwards) and the others from 127.0.0.2 (the
// whole of 127/8 reaches a loopback listener on Linux), so the server sees an address for each.

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "echo_transport.hpp"
#include "tf/testing/loopback.hpp"
#include "tf/testing/wait.hpp"

namespace {

using namespace agent_transport_test;

TEST(AgentTransportShares, OneAddressFillingItsShareKeepsNoOtherAddressOut) {
  const TransportLimits defaults;
  ASSERT_EQ(defaults.max_connections, 256u);
  ASSERT_EQ(defaults.max_uploads, 32u);
  struct Case {
    std::string name;
    std::chrono::milliseconds body_timeout;  // how long a refusal lingers, and an upload may stall
    Attacker::Moves moves;                   // of each address of the crowd
    int addresses = 1;
  };
  const std::vector<Case> cases = {
      {"256 connections always inside a fresh head", 10s, fresh_heads(256)},
      {"256 refused 2 MB heads left silent",
       10s,
       {256, [](int fd) { send_quietly(fd, run_head("Content-Length: 2200000\r\n")); }, nullptr}},
      // Each comes back a round after its deadline closes it.
      {"32 stalled uploads re-opened at their deadline", 1s, stalled_uploads(32)},
      {"256 idle keep-alive connections",
       10s,
       {256, [](int fd) { send_quietly(fd, "GET /health HTTP/1.1\r\nHost: x\r\n\r\n"); }, nullptr}},
      // A crowd that fills every connection (8 addresses) or more (12) with fresh heads: each of
      // its addresses holds more than the other's, so the crowd gives way.
      {"8 addresses with 32 connections each inside fresh heads", 10s, fresh_heads(32), 8},
      {"12 addresses with 32 connections each inside fresh heads", 10s, fresh_heads(32), 12},
      // Every upload taken and stalled: a stalled one gives way to the other's.
      {"2 addresses with 16 stalled uploads each", 10s, stalled_uploads(16), 2},
  };
  const std::string kept_health = "GET /v1/health HTTP/1.1\r\nHost: x\r\n\r\n";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TransportLimits limits;
    limits.idle_timeout = 60s;  // idle connections stay until something displaces them
    limits.body_timeout = c.body_timeout;
    limits.request_timeout = 60s;  // a head is never cut off by its deadline here
    Fixture f(limits);
    const auto port = f.transport->port();
    Attacker attacker(port, c.moves, crowd(c.addresses));
    // Six rounds: the attack has been in place for over a second, its uploads stalled as long.
    ASSERT_TRUE(attacker.wait_rounds(6));
    // The other address comes with 4 kept-alive connections, and keeps them.
    std::vector<tf::UniqueFd> kept;
    for (int i = 0; i < 4; ++i) {
      kept.push_back(tf::testing::connect_loopback_from(kOther, port));
      set_timeouts(kept.back().get(), 1s);
    }
    for (int probe = 0; probe < 3; ++probe) {
      SCOPED_TRACE(probe);
      for (std::size_t i = 0; i < kept.size(); ++i) {
        const std::string answer = exchange(kept[i].get(), kept_health);
        EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << "kept connection " << i << ": " << answer.substr(0, 80);
      }
      const std::string health =
          from_other(port, "GET /v1/health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 1s);
      EXPECT_EQ(health.rfind("HTTP/1.1 200", 0), 0u) << health.substr(0, 80);
      EXPECT_NE(health.find(R"({"v1":true})"), std::string::npos);
      const std::string job = from_other(port, run_head("Content-Length: 2\r\nConnection: close\r\n") + "{}", 2s);
      EXPECT_EQ(job.rfind("HTTP/1.1 200", 0), 0u) << job.substr(0, 80);
      EXPECT_NE(job.find(R"({"length":2})"), std::string::npos);
      ASSERT_TRUE(attacker.wait_rounds(1));
    }
    EXPECT_EQ(f.route->booked.load(), 3);
  }
}

TEST(AgentTransportShares, BeyondItsShareAnAddressGivesWayItselfNeverAnotherAddress) {
  TransportLimits limits;
  limits.max_connections = 8;
  limits.max_connections_per_address = 4;
  limits.idle_timeout = 60s;
  Fixture f(limits);
  const auto port = f.transport->port();
  std::vector<tf::UniqueFd> other;
  for (int i = 0; i < 3; ++i) other.push_back(tf::testing::connect_loopback_from(kOther, port));
  // A refused head left lingering, then three idle ones: the attacker's share is full.
  std::vector<tf::UniqueFd> mine;
  mine.push_back(tf::testing::connect_loopback_from(kAttacker, port));
  ASSERT_TRUE(send_all(mine.back().get(), run_head("Content-Length: 2200000\r\n")));
  set_timeouts(mine.back().get(), 20s);
  char byte;
  ASSERT_EQ(::recv(mine.back().get(), &byte, 1, MSG_PEEK), 1);  // the refusal is out: it lingers
  for (int i = 0; i < 3; ++i) mine.push_back(tf::testing::connect_loopback_from(kAttacker, port));
  // Each newcomer past the share closes the address's own least useful connection: the
  // lingering refusal and the idle ones in the order they came.
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    mine.push_back(tf::testing::connect_loopback_from(kAttacker, port));
    EXPECT_TRUE(tf::testing::eventually([&] { return server_closed(mine[static_cast<std::size_t>(i)].get()); }));
    for (std::size_t j = static_cast<std::size_t>(i) + 1; j < mine.size(); ++j) {
      EXPECT_FALSE(server_closed(mine[j].get())) << j;
    }
  }
  // Four heads in progress, none stale: the next newcomer of that address is refused itself.
  for (std::size_t j = 4; j < 8; ++j) ASSERT_TRUE(send_all(mine[j].get(), "GET /health HTTP/1.1\r\n"));
  auto refused = tf::testing::connect_loopback_from(kAttacker, port);
  set_timeouts(refused.get(), 20s);
  ASSERT_TRUE(send_all(refused.get(), "GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  EXPECT_EQ(read_to_close(refused.get()), "");
  for (std::size_t j = 4; j < 8; ++j) EXPECT_FALSE(server_closed(mine[j].get())) << j;
  // The other address kept every connection, and is served.
  for (const auto& fd : other) EXPECT_FALSE(server_closed(fd.get()));
  ASSERT_TRUE(send_all(other[0].get(), "GET /v1/health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  set_timeouts(other[0].get(), 20s);
  EXPECT_EQ(read_to_close(other[0].get()).rfind("HTTP/1.1 200", 0), 0u);
}

TEST(AgentTransportShares, AHeadThatCameWithTheRequestBeforeIsAsOldAsItsFirstByte) {
  TransportLimits limits;
  limits.max_connections = 2;
  limits.idle_timeout = 60s;
  Fixture f(limits);
  const auto port = f.transport->port();
  f.route->gate.close();
  // A job, with the start of the next head sent behind it.
  auto pipelined = tf::testing::connect_loopback(port);
  ASSERT_TRUE(send_all(pipelined.get(), run_head("Content-Length: 2\r\n") + "{}GET /health HTTP/1.1\r\n"));
  ASSERT_TRUE(f.route->gate.wait_for_arrivals(1));
  // A head begun later, while the job runs.
  auto later = tf::testing::connect_loopback(port);
  ASSERT_TRUE(send_all(later.get(), "GET /health HTTP/1.1\r\n"));
  ASSERT_TRUE(tf::testing::eventually([&] { return f.route->runs.load() == 1; }));
  f.route->gate.open();
  set_timeouts(pipelined.get(), 20s);
  char byte;
  ASSERT_EQ(::recv(pipelined.get(), &byte, 1, MSG_PEEK), 1);  // the job has answered
  // Both connections are in a head; once one is stale a newcomer displaces the older, which is
  // the one whose head came with the job, however long the job ran.
  const std::string probe = "GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  EXPECT_TRUE(tf::testing::eventually(
      [&] { return tf::testing::send_and_receive(port, probe).rfind("HTTP/1.1 200", 0) == 0; }));
  EXPECT_TRUE(tf::testing::eventually([&] { return server_closed(pipelined.get()); }));
  EXPECT_FALSE(server_closed(later.get()));
}

TEST(AgentTransportShares, AtTheCapTheAddressHoldingTheMostGivesWay) {
  // What each connection is doing when the newcomer comes; each is set up after the one before
  // has reached the server, so the earlier one has waited longer.
  enum class State { idle, fresh_head, job };
  struct Held {
    const char* from;
    State state;
  };
  struct Case {
    std::string name;
    std::vector<Held> held;  // the 4 connections of the cap
    const char* newcomer;
    std::vector<std::size_t> one_of;  // one of these gives way; none: the newcomer is refused
  };
  constexpr const char* kThird = "127.0.0.3";
  const std::vector<Case> cases = {
      {"the crowd's oldest idle connection, not the other's older one",
       {{kOther, State::idle}, {kAttacker, State::idle}, {kAttacker, State::idle}, {kAttacker, State::idle}},
       kThird,
       {1}},
      {"a fresh head of the crowd, not the other's idle connection",
       {{kOther, State::idle},
        {kAttacker, State::fresh_head},
        {kAttacker, State::fresh_head},
        {kAttacker, State::fresh_head}},
       kThird,
       {1, 2, 3}},
      {"the crowd's idle connection before its fresh head, whatever their age",
       {{kAttacker, State::fresh_head}, {kAttacker, State::idle}, {kAttacker, State::idle}, {kOther, State::idle}},
       kThird,
       {1}},
      {"one more than the newcomer's holds is not more than it will hold: its own idle connection makes room",
       {{kOther, State::idle}, {kAttacker, State::idle}, {kAttacker, State::idle}, {kThird, State::idle}},
       kOther,
       {0}},
      {"nobody holds more than the newcomer's will: its own idle connection makes room",
       {{kAttacker, State::idle}, {kAttacker, State::idle}, {kOther, State::idle}, {kOther, State::idle}},
       kOther,
       {2}},
      {"nobody holds more and the newcomer's own are inside fresh heads: refused",
       {{kAttacker, State::idle}, {kAttacker, State::idle}, {kOther, State::fresh_head}, {kOther, State::fresh_head}},
       kOther,
       {}},
      {"a crowd whose connections all run jobs keeps them: refused",
       {{kOther, State::idle}, {kAttacker, State::job}, {kAttacker, State::job}, {kAttacker, State::job}},
       kThird,
       {}},
  };
  const std::string health = "GET /health HTTP/1.1\r\nHost: x\r\n\r\n";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TransportLimits limits;
    limits.max_connections = 4;
    limits.idle_timeout = 60s;
    limits.request_timeout = 60s;
    Fixture f(limits);
    f.route->gate.close();
    const auto port = f.transport->port();
    std::vector<tf::UniqueFd> held;
    int jobs = 0;
    for (const auto& h : c.held) {
      held.push_back(tf::testing::connect_loopback_from(h.from, port));
      const int fd = held.back().get();
      set_timeouts(fd, 20s);
      ASSERT_EQ(exchange(fd, health).rfind("HTTP/1.1 200", 0), 0u);  // it has reached the server
      if (h.state == State::fresh_head) {
        ASSERT_TRUE(tf::testing::send_delivered(fd, "GET /health HTTP/1.1\r\n"));
      }
      if (h.state == State::job) {
        ASSERT_TRUE(send_all(fd, run_head("Content-Length: 2\r\n") + "{}"));
        ASSERT_TRUE(f.route->gate.wait_for_arrivals(++jobs));
      }
    }
    auto newcomer = tf::testing::connect_loopback_from(c.newcomer, port);
    set_timeouts(newcomer.get(), 20s);
    ASSERT_TRUE(send_all(newcomer.get(), "GET /v1/health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
    const std::string answer = read_to_close(newcomer.get());
    if (c.one_of.empty()) {
      EXPECT_EQ(answer, "");
      for (std::size_t i = 0; i < held.size(); ++i) EXPECT_FALSE(server_closed(held[i].get())) << i;
      continue;
    }
    EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << answer;
    std::vector<std::size_t> closed;
    ASSERT_TRUE(tf::testing::eventually([&] {
      for (std::size_t i = 0; i < held.size(); ++i) {
        if (std::find(closed.begin(), closed.end(), i) == closed.end() && server_closed(held[i].get())) {
          closed.push_back(i);
        }
      }
      return !closed.empty();
    }));
    ASSERT_EQ(closed.size(), 1u);
    EXPECT_TRUE(std::find(c.one_of.begin(), c.one_of.end(), closed[0]) != c.one_of.end()) << "gave way: " << closed[0];
    for (std::size_t i = 0; i < held.size(); ++i) {
      if (i != closed[0]) {
        EXPECT_FALSE(server_closed(held[i].get())) << i;
      }
    }
  }
}

TEST(AgentTransportShares, AConnectionClosedUnderItsRunningJobIsPassedOverAtTheCap) {
  // The caller of a job leaves while the job runs on (slow to notice its cancel): its connection
  // is closed and its address, which held nothing else, has no entry any more, but the job still
  // holds the connection. A newcomer at the full cap must pass over it to the crowd's.
  TransportLimits limits;
  limits.max_connections = 2;
  limits.idle_timeout = 60s;
  Fixture f(limits);
  const auto port = f.transport->port();
  f.route->gate.close();
  f.route->heed_cancel = false;
  auto left = tf::testing::connect_loopback_from("127.0.0.3", port);
  ASSERT_TRUE(send_all(left.get(), run_head("Content-Length: 2\r\n") + "{}"));
  ASSERT_TRUE(f.route->gate.wait_for_arrivals(1));
  ASSERT_EQ(::shutdown(left.get(), SHUT_WR), 0);
  set_timeouts(left.get(), 20s);
  ASSERT_EQ(read_to_close(left.get()), "");  // closed unanswered, its job still held
  std::vector<tf::UniqueFd> crowd_held;
  for (int i = 0; i < 2; ++i) {
    crowd_held.push_back(tf::testing::connect_loopback_from(kAttacker, port));
    set_timeouts(crowd_held.back().get(), 20s);
    ASSERT_EQ(exchange(crowd_held.back().get(), "GET /health HTTP/1.1\r\nHost: x\r\n\r\n").rfind("HTTP/1.1 200", 0),
              0u);
  }
  const std::string health = from_other(port, "GET /v1/health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 20s);
  EXPECT_EQ(health.rfind("HTTP/1.1 200", 0), 0u) << health.substr(0, 80);
  EXPECT_TRUE(tf::testing::eventually([&] { return server_closed(crowd_held[0].get()); }));
  EXPECT_FALSE(server_closed(crowd_held[1].get()));
  EXPECT_EQ(f.transport->jobs_in_flight(), 1u);
}

TEST(AgentTransportShares, WhenEveryUploadIsTakenAStalledOneOfTheAddressHoldingMostGivesWay) {
  struct Held {
    const char* from;
    bool growing;  // a body byte every 100 ms, else none after the first
  };
  struct Case {
    std::string name;
    std::vector<Held> held;  // the 3 uploads of the cap, oldest first
    const char* newcomer;
    std::optional<std::size_t> gives_way;  // none: the newcomer is answered 503
  };
  constexpr const char* kThird = "127.0.0.3";
  const std::vector<Case> cases = {
      {"the address holding the most, its upload stalled longest",
       {{kAttacker, false}, {kAttacker, false}, {kOther, false}},
       kThird,
       0},
      {"a stalled upload, not the older ones that keep growing",
       {{kAttacker, true}, {kAttacker, true}, {kAttacker, false}},
       kOther,
       2},
      {"uploads that keep growing never: refused",
       {{kAttacker, true}, {kAttacker, true}, {kAttacker, true}},
       kOther,
       {}},
      {"nobody holds two more than the newcomer's address: refused",
       {{kAttacker, false}, {kAttacker, false}, {kOther, false}},
       kOther,
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TransportLimits limits;
    limits.max_uploads = 3;
    limits.max_uploads_per_address = 3;
    limits.idle_timeout = 60s;
    limits.body_timeout = 60s;
    Fixture f(limits);
    const auto port = f.transport->port();
    std::vector<tf::UniqueFd> held;
    std::vector<int> growing;
    for (const auto& h : c.held) {
      held.push_back(tf::testing::connect_loopback_from(h.from, port));
      const int fd = held.back().get();
      set_timeouts(fd, 20s);
      // The interim answer says the upload is counted.
      ASSERT_TRUE(send_all(fd, run_head("Content-Length: 1000\r\nExpect: 100-continue\r\n")));
      const std::string interim = "HTTP/1.1 100 Continue\r\n\r\n";
      std::string got(interim.size(), '\0');
      ASSERT_EQ(::recv(fd, got.data(), got.size(), MSG_WAITALL), static_cast<ssize_t>(got.size()));
      ASSERT_EQ(got, interim);
      ASSERT_TRUE(send_all(fd, "{"));
      if (h.growing) growing.push_back(fd);
    }
    // Over a second passes, the growing uploads getting a byte every 100 ms.
    for (int round = 0; round < 13; ++round) {
      std::this_thread::sleep_for(100ms);
      for (const int fd : growing) ASSERT_TRUE(send_all(fd, " "));
    }
    const std::string answer =
        from_other_address(c.newcomer, port, run_head("Content-Length: 2\r\nConnection: close\r\n") + "{}", 20s);
    if (!c.gives_way) {
      EXPECT_EQ(parse_answer(answer).status, 503) << answer.substr(0, 80);
      for (std::size_t i = 0; i < held.size(); ++i) EXPECT_FALSE(server_closed(held[i].get())) << i;
      continue;
    }
    EXPECT_NE(answer.find(R"({"length":2})"), std::string::npos) << answer.substr(0, 80);
    EXPECT_TRUE(tf::testing::eventually([&] { return server_closed(held[*c.gives_way].get()); }));
    for (std::size_t i = 0; i < held.size(); ++i) {
      if (i != *c.gives_way) {
        EXPECT_FALSE(server_closed(held[i].get())) << i;
      }
    }
  }
}

}  // namespace
