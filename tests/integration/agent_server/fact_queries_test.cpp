// The runtime's fact queries after a job's inference (show, tags, version), each held by the
// runtime stand-in at a hold point: a caller that goes while one is held ends it, as it would end
// the inference (the runtime sees the request's connection closed while it still holds it, the
// job slot comes free, nothing is booked and nothing more is asked); a stop ends the agent within
// its drain; and queries that never answer leave the receipt's runtime facts empty while the job
// is answered.
//
// The agent runs with fact limits of a minute here, far beyond the tests' waits, so that only the
// caller's leave or the stop can end a held query in time; the last test gives it short limits.

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <future>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "harness.hpp"
#include "raw_client.hpp"
#include "tf/testing/loopback.hpp"
#include "tf/testing/wait.hpp"
#include "tf/unique_fd.hpp"
#include "tf_fakes/model_runtime.hpp"
#include "tf_fakes/scheduler.hpp"

namespace {

using namespace std::chrono_literals;
using namespace agent_test;
using namespace agent_transport_test;
using namespace tf_fakes::job_client;

const std::vector<std::string> kFactPaths = {"/api/show", "/api/tags", "/api/version"};

class AgentFactQueries : public ::testing::Test {
 protected:
  void SetUp() override {
    runtime.set_tags({"llama3.2:latest"});
    runtime.set_generate_script(tf_fakes::GenerateScript::echo);
    // No digest from show, none from tags: every job asks show, tags and version.
    runtime.set_show("llama3.2", R"({"details":{"quantization_level":"Q4_0"}})");
  }
  void TearDown() override {
    runtime.release_queries();
    if (harness) {
      EXPECT_EQ(harness->stop(), 0);
    }
  }

  // The agent with these fact limits ("SHOW,TAGS,VERSION" in milliseconds).
  void start(const std::string& fact_limits_ms = "60000,60000,60000") {
    harness = std::make_unique<Harness>(keys, runtime.base_url(), scheduler.base_url(), std::nullopt,
                                        std::vector<std::string>{"--fact-limits-ms", fact_limits_ms});
    ASSERT_TRUE(harness->started()) << harness->first_line();
  }

  tf::json::Value v1_health() {
    auto res = get(harness->url("/v1/health"));
    EXPECT_TRUE(res.ok() && res->status == 200);
    return res.ok() ? tf::json::parse(res->body).value() : tf::json::Value();
  }

  // A job sent on a connection of its own, which the test closes or resets when it likes.
  tf::UniqueFd send_job(const std::string& job_id) {
    const std::string body = run_request_body(job_id, payload("prompt of " + job_id), keys.box_public, caller);
    auto fd = tf::testing::connect_loopback(harness->port());
    EXPECT_TRUE(fd.valid());
    EXPECT_TRUE(send_all(
        fd.get(), run_head("Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n") + body));
    return fd;
  }

  // A job answered with a receipt that verifies and carries its own output.
  tf::json::Value delivered(const std::string& job_id) { return deliver(*harness, keys, caller, job_id).receipt; }

  std::size_t asked(const std::string& path) const { return runtime.requests(path).size(); }

  tf_fakes::FakeModelRuntime runtime;
  tf_fakes::FakeScheduler scheduler;
  NodeKeyFiles keys = make_node_keys();
  Caller caller;
  std::unique_ptr<Harness> harness;
};

TEST_F(AgentFactQueries, ACallerThatGoesDuringAFactQueryEndsItAndIsNotBooked) {
  start();
  enum class Leave { close, reset };
  struct Case {
    std::string path;
    Leave leave;
  };
  std::vector<Case> cases;
  for (const auto& path : kFactPaths) {
    for (const Leave leave : {Leave::close, Leave::reset}) cases.push_back({path, leave});
  }
  std::map<std::string, std::size_t> held;
  int n = 0;
  for (const Case& c : cases) {
    const std::string name = c.path + (c.leave == Leave::close ? " close" : " reset");
    SCOPED_TRACE(name);
    const int receipts_before = v1_health()["receipts_written"].get<int>();
    // The credit is booked with the receipt, which also moves "last_job_at".
    const tf::json::Value booked_at = v1_health()["last_job_at"];
    std::map<std::string, std::size_t> asked_before;
    for (const auto& path : kFactPaths) asked_before[path] = asked(path);

    runtime.hold_queries({c.path});
    auto fd = send_job("job-gone-" + std::to_string(++n));
    ASSERT_TRUE(runtime.wait_for_held(c.path, ++held[c.path]));
    EXPECT_EQ(v1_health()["inflight_count"], 1);
    if (c.leave == Leave::reset) {
      const linger reset{1, 0};
      ::setsockopt(fd.get(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    }
    fd.reset();

    // The query ends while the runtime still holds it: its connection was closed by the agent.
    EXPECT_TRUE(runtime.wait_for_left_while_held(c.path, held[c.path]));
    EXPECT_TRUE(tf::testing::eventually([&] { return v1_health()["inflight_count"] == 0; }));
    runtime.release_queries();
    // Nothing was asked after it, and nothing was receipted or credited.
    bool later = false;
    for (const auto& path : kFactPaths) {
      if (later) {
        EXPECT_EQ(asked(path), asked_before[path]) << path;
      }
      later = later || path == c.path;
    }
    EXPECT_EQ(v1_health()["receipts_written"], receipts_before);
    EXPECT_EQ(v1_health()["last_job_at"], booked_at);
  }
  // The agent serves on, with every fact.
  const auto receipt = delivered("job-after");
  EXPECT_EQ(receipt["model_identity"]["runtime_version"], "0.0.0-standin");
  EXPECT_EQ(receipt["model_identity"]["quantization"], "Q4_0");
}

TEST_F(AgentFactQueries, CallersGoneDuringTheirShowLeaveEverySlotToTheNext) {
  start();
  runtime.hold_queries({"/api/show"});
  std::vector<tf::UniqueFd> callers;
  for (int i = 0; i < 8; ++i) callers.push_back(send_job("job-slot-" + std::to_string(i)));
  ASSERT_TRUE(runtime.wait_for_held("/api/show", 8));
  EXPECT_EQ(v1_health()["inflight_count"], 8);
  callers.clear();  // each closes its socket

  EXPECT_TRUE(runtime.wait_for_left_while_held("/api/show", 8));
  EXPECT_TRUE(tf::testing::eventually([&] { return v1_health()["inflight_count"] == 0; }));
  runtime.release_queries();
  EXPECT_EQ(v1_health()["receipts_written"], 0);
  delivered("job-ninth");
}

// A stop while a fact query is held: the drain cuts the job off at its bound, the runtime sees the
// query's connection closed while it still holds it, nothing more is asked, and the agent ends.
// The wait for the end fails only on a hang: without the cut, the query would run for its minute.
TEST_F(AgentFactQueries, AStopEndsTheAgentWhileAFactQueryIsHeld) {
  start();
  const std::size_t tags_before = asked("/api/tags");
  runtime.hold_queries({"/api/show"});
  auto caller_fd = send_job("job-stopped");
  ASSERT_TRUE(runtime.wait_for_held("/api/show", 1));

  const auto status = harness->stop_within(40s);
  harness.reset();
  ASSERT_TRUE(status.has_value()) << "the agent did not end after its drain";
  EXPECT_EQ(*status, 0);
  EXPECT_TRUE(runtime.wait_for_left_while_held("/api/show", 1));
  EXPECT_EQ(asked("/api/tags"), tags_before);
  EXPECT_EQ(asked("/api/version"), 0u);
}

// Queries that never answer: each runs out of its limit (the runtime sees each connection closed
// while held, so the next went over a new one), the job is answered with a receipt that verifies
// and no runtime facts. Once the runtime answers again, the next job has them.
TEST_F(AgentFactQueries, QueriesThatNeverAnswerLeaveTheFactsEmptyAndTheJobIsAnswered) {
  start("300,200,200");
  runtime.hold_queries(kFactPaths);
  const auto receipt = delivered("job-no-facts");
  for (const auto& path : kFactPaths) EXPECT_TRUE(runtime.wait_for_left_while_held(path, 1)) << path;
  const auto& identity = receipt["model_identity"];
  EXPECT_FALSE(identity.contains("weights_digest"));
  EXPECT_FALSE(identity.contains("quantization"));
  EXPECT_FALSE(identity.contains("runtime_version"));
  EXPECT_EQ(v1_health()["receipts_written"], 1);

  runtime.release_queries();
  const auto next = delivered("job-facts");
  EXPECT_EQ(next["model_identity"]["runtime_version"], "0.0.0-standin");
  EXPECT_EQ(next["parent_receipt_hash"], receipt["content_hash"]);
}

}  // namespace
