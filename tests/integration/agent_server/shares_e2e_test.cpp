// The agent as shipped (its limits as they are, but for a body deadline past the test's length)
// against one address that fills its share, or a crowd of addresses that fills every connection or
// upload: a second address keeps its 4 kept-alive connections, its health route answers and a real
// job, sealed and receipted, is served; against a crowd of addresses holding 32 connections each
// inside fresh heads its answers come within a second, and against two addresses with 16 stalled
// uploads each its job within 2 s. Under a low descriptor limit (the agent's limits otherwise as
// they are), a crowd that wants more connections than there are descriptors is refused by the
// connection cap, and every job is answered by the model runtime. The harness listens on
// 127.0.0.1; the attacker connects from there (a crowd also from 127.0.0.3 onwards) and the caller
// from 127.0.0.2.

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent_fixture.hpp"
#include "harness.hpp"
#include "raw_client.hpp"

namespace {

using namespace agent_test;
using namespace agent_transport_test;
using namespace tf_fakes::job_client;

// The body deadline beyond any run of the test: a crowd's stalled uploads stay stalled for as long
// as a slow machine takes to come to the caller's job, instead of being closed at the deadline
// and re-opened, fresh, just as it comes (when none has stalled long enough to give way).
class AgentSharesEndToEnd : public AgentHarnessTest {
 protected:
  AgentSharesEndToEnd() { harness_args = {"--read-timeouts-ms", "30000,600000"}; }
};

TEST_F(AgentSharesEndToEnd, OneAddressFillingItsShareKeepsNoRealJobOut) {
  struct Case {
    std::string name;
    Attacker::Moves moves;  // of each address of the crowd
    int addresses = 1;
    // The bounds the agent promises for the caller's health answers and its job; where it
    // promises none, one that only keeps a broken run from hanging.
    std::chrono::seconds answers_within = 30s;
    std::chrono::seconds job_within = 30s;
  };
  const std::vector<Case> cases = {
      {"256 connections always inside a fresh head", fresh_heads(256)},
      {"256 refused 2 MB heads left silent",
       {256, [](int fd) { send_quietly(fd, run_head("Content-Length: 2200000\r\n")); }, nullptr}},
      {"32 stalled uploads", stalled_uploads(32)},
      {"256 idle keep-alive connections",
       {256, [](int fd) { send_quietly(fd, "GET /health HTTP/1.1\r\nHost: x\r\n\r\n"); }, nullptr}},
      {"8 addresses with 32 connections each inside fresh heads", fresh_heads(32), 8, 1s},
      {"12 addresses with 32 connections each inside fresh heads", fresh_heads(32), 12, 1s},
      {"2 addresses with 16 stalled uploads each", stalled_uploads(16), 2, 30s, 2s},
  };
  const std::string kept_health = "GET /v1/health HTTP/1.1\r\nHost: x\r\n\r\n";
  const auto healthy = [](const std::string& raw) {
    const Answer answer = parse_answer(raw);
    return answer.status == 200 && answer.body.find("\"healthy\":true") != std::string::npos;
  };
  int served = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Attacker attacker(harness->port(), c.moves, crowd(c.addresses));
    // Six rounds: the attack has been in place for over a second, its uploads stalled as long.
    ASSERT_TRUE(attacker.wait_rounds(6));
    // The caller's address comes with 4 kept-alive connections, and keeps them.
    std::vector<tf::UniqueFd> kept;
    for (int i = 0; i < 4; ++i) {
      kept.push_back(tf::testing::connect_loopback_from(kOther, harness->port()));
      set_timeouts(kept.back().get(), c.answers_within);
    }
    const auto kept_answer = [&](const char* when) {
      for (std::size_t i = 0; i < kept.size(); ++i) {
        const std::string answer = exchange(kept[i].get(), kept_health);
        EXPECT_TRUE(healthy(answer)) << when << ", kept connection " << i << ": " << answer.substr(0, 120);
      }
    };
    kept_answer("on arrival");
    const std::string health = from_other(
        harness->port(), "GET /v1/health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", c.answers_within);
    EXPECT_TRUE(healthy(health)) << health.substr(0, 120);

    const std::string prompt = "served beside " + c.name;
    const std::string body =
        run_request_body("job-" + std::to_string(served), payload(prompt), keys.box_public, caller);
    const std::string answer = from_other(
        harness->port(),
        run_head("Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n") + body, c.job_within);
    const Answer job = parse_answer(answer);
    if (job.status != 200 || job.body.empty()) {
      ADD_FAILURE() << "no job served: " << answer.substr(0, 120);
      continue;
    }
    const auto checked = check_receipt(job.body, keys.sign_public, caller);
    EXPECT_TRUE(checked.signature_valid);
    EXPECT_EQ(checked.output, prompt);
    ++served;
    ASSERT_TRUE(attacker.wait_rounds(1));
    kept_answer("after the job and a round of the attack");
  }
  EXPECT_EQ(served, static_cast<int>(cases.size()));
}

// The agent with 96 descriptors: fewer than three addresses holding 32 connections each would take
// beside the descriptors its jobs need.
class AgentSharesShortOfDescriptors : public AgentHarnessTest {
 protected:
  AgentSharesShortOfDescriptors() { descriptor_limit = 96; }
  void SetUp() override {
    if (::access(kPrlimit, X_OK) != 0) GTEST_SKIP() << "needs prlimit (util-linux)";
    AgentHarnessTest::SetUp();
  }
};

TEST_F(AgentSharesShortOfDescriptors, ACrowdIsRefusedByTheCapNeverAnAdmittedJobsRuntimeConnection) {
  // Three addresses, each within its share, keep 32 kept-alive connections (each answered once,
  // then idle), re-opening every one the agent closes.
  const Attacker::Moves kept_alive{32, [](int fd) { send_quietly(fd, "GET /health HTTP/1.1\r\nHost: x\r\n\r\n"); },
                                   nullptr};
  Attacker attacker(harness->port(), kept_alive, crowd(3));
  ASSERT_TRUE(attacker.wait_rounds(6));
  // Each job's inference outlasts the heartbeat interval, and each heartbeat is answered late: while
  // its runtime connection is open a job also has a heartbeat exchange out, every descriptor a job
  // takes at once.
  runtime.set_generate_delay(1200ms);
  scheduler.set_heartbeat_delay(300ms);

  // The scheduler's address sends jobs from as many callers at once as there are job slots, and
  // asks for the health after each.
  constexpr int kCallers = 8;
  constexpr int kJobsEach = 7;
  std::mutex mutex;
  std::vector<std::string> failures;
  int served = 0;
  int healthy = 0;
  const auto fail = [&](std::string what) {
    std::lock_guard lock(mutex);
    failures.push_back(std::move(what));
  };
  std::vector<std::thread> callers;
  for (int c = 0; c < kCallers; ++c) {
    callers.emplace_back([&, c] {
      for (int j = 0; j < kJobsEach; ++j) {
        const std::string id = "job-" + std::to_string(c) + "-" + std::to_string(j);
        const std::string prompt = "answered by the runtime: " + id;
        const std::string body = run_request_body(id, payload(prompt), keys.box_public, caller);
        const std::string raw = from_other(
            harness->port(),
            run_head("Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n") + body, 30s);
        const Answer job = parse_answer(raw);
        const auto checked = job.status == 200 ? check_receipt(job.body, keys.sign_public, caller) : CheckedReceipt{};
        if (job.status != 200 || !checked.signature_valid || checked.output != prompt) {
          fail(id + ": " + raw.substr(0, 160));
        } else {
          std::lock_guard lock(mutex);
          ++served;
        }
        const Answer health = parse_answer(
            from_other(harness->port(), "GET /v1/health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 30s));
        if (health.status == 200 && health.body.find("\"healthy\":true") != std::string::npos) {
          std::lock_guard lock(mutex);
          ++healthy;
        } else {
          fail(id + ": health " + std::to_string(health.status));
        }
      }
    });
  }
  for (auto& t : callers) t.join();
  for (const auto& f : failures) ADD_FAILURE() << f;
  EXPECT_EQ(served, kCallers * kJobsEach);
  EXPECT_EQ(healthy, kCallers * kJobsEach);
  EXPECT_EQ(runtime.requests("/api/generate").size(), static_cast<std::size_t>(kCallers * kJobsEach));
  EXPECT_FALSE(scheduler.heartbeats().empty());
}

}  // namespace
