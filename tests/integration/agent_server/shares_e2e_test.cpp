// The agent as shipped (its limits as they are) against one address that fills its share: from
// a second address the health route answers within a second and a real job, sealed and
// receipted, is served. The harness listens on 127.0.0.1; the attacker connects from there and
// the caller from 127.0.0.2.

#include <gtest/gtest.h>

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
  const std::string partial_head = "GET /health HTTP/1.1\r\nHost: x\r\n";
  struct Case {
    std::string name;
    Attacker::Moves moves;
  };
  const std::vector<Case> cases = {
      {"256 connections always inside a fresh head",
       {256, [&](int fd) { send_quietly(fd, partial_head); },
        [&](int fd) { send_quietly(fd, "\r\n" + partial_head); }}},
      {"256 refused 2 MB heads left silent",
       {256, [](int fd) { send_quietly(fd, run_head("Content-Length: 2200000\r\n")); }, nullptr}},
      {"32 stalled uploads",
       {32, [](int fd) { send_quietly(fd, run_head("Content-Length: 1000\r\n") + "{"); }, nullptr}},
      {"256 idle keep-alive connections",
       {256, [](int fd) { send_quietly(fd, "GET /health HTTP/1.1\r\nHost: x\r\n\r\n"); }, nullptr}},
  };
  int served = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Attacker attacker(harness->port(), c.moves);
    ASSERT_TRUE(attacker.wait_rounds(2));
    const std::string health =
        from_other(harness->port(), "GET /v1/health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 1s);
    const Answer health_answer = parse_answer(health);
    EXPECT_TRUE(health_answer.status == 200 && health_answer.body.find("\"healthy\":true") != std::string::npos)
        << health.substr(0, 120);

    const std::string prompt = "served beside " + c.name;
    const std::string body =
        run_request_body("job-" + std::to_string(served), payload(prompt), keys.box_public, caller);
    const std::string answer = from_other(
        harness->port(),
        run_head("Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n") + body, 30s);
    const Answer job = parse_answer(answer);
    if (job.status != 200 || job.body.empty()) {
      ADD_FAILURE() << "no job served: " << answer.substr(0, 120);
      continue;
    }
    const auto checked = check_receipt(job.body, keys.sign_public, caller);
    EXPECT_TRUE(checked.signature_valid);
    EXPECT_EQ(checked.output, prompt);
    ++served;
  }
  EXPECT_EQ(served, 4);
}

}  // namespace
