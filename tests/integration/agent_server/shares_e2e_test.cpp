// The agent as shipped (its limits as they are) against one address that fills its share: from
// a second address the health route answers within a second and a real job, sealed and
// receipted, is served. The harness listens on 127.0.0.1; the attacker connects from there and
// the caller from 127.0.0.2.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "harness.hpp"
#include "raw_client.hpp"
#include "tf_fakes/model_runtime.hpp"
#include "tf_fakes/scheduler.hpp"

namespace {

using namespace agent_test;
using namespace agent_transport_test;
using namespace tf_fakes::job_client;
using tf::json::Value;

// The body of a whole HTTP answer with status 200, or "" for any other.
std::string ok_body(const std::string& raw) {
  const auto end = raw.find("\r\n\r\n");
  if (!raw.starts_with("HTTP/1.1 200") || end == std::string::npos) return {};
  return raw.substr(end + 4);
}

TEST(AgentSharesEndToEnd, OneAddressFillingItsShareKeepsNoRealJobOut) {
  tf_fakes::FakeModelRuntime runtime;
  tf_fakes::FakeScheduler scheduler;
  runtime.set_tags({"llama3.2:latest"});
  runtime.set_generate_script(tf_fakes::GenerateScript::echo);
  const NodeKeyFiles keys = make_node_keys();
  const Caller caller;
  Harness harness(keys, runtime.base_url(), scheduler.base_url());
  ASSERT_TRUE(harness.started()) << harness.first_line();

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
    Attacker attacker(harness.port(), c.moves);
    ASSERT_TRUE(attacker.wait_rounds(2));
    const std::string health =
        from_other(harness.port(), "GET /v1/health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 1s);
    EXPECT_NE(ok_body(health).find("\"healthy\":true"), std::string::npos) << health.substr(0, 120);

    const std::string prompt = "served beside " + c.name;
    Value p = Value::object();
    p["model"] = "llama3.2";
    p["prompt"] = prompt;
    const std::string body = run_request_body("job-" + std::to_string(served), p, keys.box_public, caller);
    const std::string answer = from_other(
        harness.port(), run_head("Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n") + body,
        30s);
    const std::string job = ok_body(answer);
    if (job.empty()) {
      ADD_FAILURE() << "no job served: " << answer.substr(0, 120);
      continue;
    }
    const auto checked = check_receipt(job, keys.sign_public, caller);
    EXPECT_TRUE(checked.signature_valid);
    EXPECT_EQ(checked.output, prompt);
    ++served;
  }
  EXPECT_EQ(served, 4);
}

}  // namespace
