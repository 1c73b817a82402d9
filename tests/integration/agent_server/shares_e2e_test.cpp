// The agent as shipped (its limits as they are) against one address that fills its share, or a
// crowd of addresses that fills every connection or upload: a second address keeps its 4
// kept-alive connections, its health route answers within a second and a real job, sealed and
// receipted, is served. The harness listens on 127.0.0.1; the attacker connects from there (a
// crowd also from 127.0.0.3 onwards) and the caller from 127.0.0.2.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "agent_fixture.hpp"
#include "harness.hpp"
#include "raw_client.hpp"

namespace {

using namespace agent_test;
using namespace agent_transport_test;
using namespace tf_fakes::job_client;

class AgentSharesEndToEnd : public AgentHarnessTest {};

TEST_F(AgentSharesEndToEnd, OneAddressFillingItsShareKeepsNoRealJobOut) {
  struct Case {
    std::string name;
    Attacker::Moves moves;  // of each address of the crowd
    int addresses = 1;
    std::chrono::seconds job_within = 30s;
  };
  const std::vector<Case> cases = {
      {"256 connections always inside a fresh head", fresh_heads(256)},
      {"256 refused 2 MB heads left silent",
       {256, [](int fd) { send_quietly(fd, run_head("Content-Length: 2200000\r\n")); }, nullptr}},
      {"32 stalled uploads", stalled_uploads(32)},
      {"256 idle keep-alive connections",
       {256, [](int fd) { send_quietly(fd, "GET /health HTTP/1.1\r\nHost: x\r\n\r\n"); }, nullptr}},
      {"8 addresses with 32 connections each inside fresh heads", fresh_heads(32), 8},
      {"12 addresses with 32 connections each inside fresh heads", fresh_heads(32), 12},
      {"2 addresses with 16 stalled uploads each", stalled_uploads(16), 2, 2s},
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
      set_timeouts(kept.back().get(), 1s);
    }
    const auto kept_answer = [&](const char* when) {
      for (std::size_t i = 0; i < kept.size(); ++i) {
        const std::string answer = exchange(kept[i].get(), kept_health);
        EXPECT_TRUE(healthy(answer)) << when << ", kept connection " << i << ": " << answer.substr(0, 120);
      }
    };
    kept_answer("on arrival");
    const std::string health =
        from_other(harness->port(), "GET /v1/health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 1s);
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

}  // namespace
