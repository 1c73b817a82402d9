// The agent server end to end: tf_agent_harness on an ephemeral port against the stand-in model
// runtime and scheduler, driven by the job client, which seals with libsodium and checks receipts
// with the node's known signing key.

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <chrono>
#include <thread>

#include "agent_fixture.hpp"
#include "harness.hpp"
#include "nightweave_core/agent_server/http_transport.hpp"
#include "tf/encoding.hpp"
#include "tf/testing/wait.hpp"
#include "tf_fakes/model_runtime.hpp"
#include "tf_fakes/scheduler.hpp"

namespace {

using namespace std::chrono_literals;
using namespace agent_test;
using namespace tf_fakes::job_client;
using tf::json::Value;

// value() is taken without a check, so this helper is only for literals and replies the test
// expects to parse.
Value json(const std::string& text) { return tf::json::parse(text).value(); }

// run seals each payload to this node's box key as the fixture's caller and posts it to /v1/run;
// extra members are merged over the request's defaults.
class AgentEndToEnd : public AgentHarnessTest {
 protected:
  tf::Result<tf::http::Response, tf::http::Error> run(const std::string& job_id, const Value& p,
                                                      const Value& extra = Value::object()) {
    return post_run(harness->url("/v1/run"), run_request_body(job_id, p, keys.box_public, caller, extra));
  }
};

// The harness announces itself on one line: its port, then both public keys in standard base64.
TEST_F(AgentEndToEnd, FirstLineNamesThePortAndTheNodesPublicKeys) {
  EXPECT_EQ(harness->first_line(), "port=" + std::to_string(harness->port()) + " box_public=" + b64(keys.box_public) +
                                       " sign_public=" + b64(keys.sign_public));
}

// Two jobs in a row form a chain: the first receipt's parent hash is empty, and the second's
// equals the first receipt's recomputed hash. The signer key in the receipt is base64url, while
// the first line uses standard base64.
TEST_F(AgentEndToEnd, JobsAreAnsweredWithSignedChainedReceiptsAndSealedOutput) {
  auto first = run("job-1", payload("hello from the mesh"));
  ASSERT_TRUE(first.ok());
  ASSERT_EQ(first->status, 200) << first->body;
  EXPECT_EQ(*first->header("content-type"), "application/json");
  auto one = check_receipt(first->body, keys.sign_public, caller);
  EXPECT_EQ(one.receipt["content_hash"], one.recomputed_hash);
  EXPECT_TRUE(one.signature_valid);
  EXPECT_EQ(one.receipt["signer_pub"], tf::base64url_encode(keys.sign_public));
  EXPECT_EQ(one.output, "hello from the mesh");
  EXPECT_EQ(one.receipt["job_id"], "job-1");
  EXPECT_EQ(one.receipt["model_id"], "llama3.2");
  EXPECT_EQ(one.receipt["node_id"], "node-e2e");
  EXPECT_EQ(one.receipt["parent_receipt_hash"], "");
  EXPECT_EQ(one.receipt["output_tokens"], 4);

  auto second = run("job-2", payload("and again"));
  ASSERT_TRUE(second.ok());
  ASSERT_EQ(second->status, 200) << second->body;
  auto two = check_receipt(second->body, keys.sign_public, caller);
  EXPECT_TRUE(two.signature_valid);
  EXPECT_EQ(two.receipt["content_hash"], two.recomputed_hash);
  EXPECT_EQ(two.receipt["parent_receipt_hash"], one.recomputed_hash);
  EXPECT_EQ(two.output, "and again");

  // A receipt altered after signing no longer verifies against the node's key.
  Value forged = two.receipt;
  // Changing any signed member changes the canonical text, so the signature check fails even
  // though content_hash is left as it was.
  forged["cost_cents"] = 999999;
  EXPECT_FALSE(check_receipt(tf::json::to_text(forged), keys.sign_public, caller).signature_valid);
}

// /health gives a fixed two-member body. /v1/health has exactly ten members, read before, during
// and after one job that the runtime holds.
TEST_F(AgentEndToEnd, HealthCountersBeforeDuringAndAfterAJob) {
  auto plain = get(harness->url("/health"));
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(plain->body, R"({"node_id":"node-e2e","status":"ok"})");

  Value before = v1_health();
  EXPECT_EQ(before["inflight_count"], 0);
  EXPECT_TRUE(before["last_job_age_seconds"].is_null());
  EXPECT_TRUE(before["last_job_at"].is_null());
  EXPECT_EQ(before["receipts_written"], 0);
  EXPECT_EQ(before["models"], json(R"(["llama3.2:latest"])"));
  EXPECT_EQ(before["backend_ok"], true);
  EXPECT_EQ(before["healthy"], true);
  EXPECT_EQ(before["watchdog_state"], "ok");
  EXPECT_EQ(before["node_id"], "node-e2e");
  EXPECT_TRUE(before["uptime_seconds"].is_number());
  EXPECT_EQ(before.size(), 10u);

  runtime.hold_generate();
  // The job runs on its own thread because the held runtime blocks it. Waiting for its generate
  // request makes sure it is in flight before health is read, and release_generate must come
  // before join or the join never returns.
  std::thread job([&] { EXPECT_EQ(run("job-held", payload("wait for it"))->status, 200); });
  ASSERT_TRUE(runtime.wait_for_generate_requests(1));
  Value during = v1_health();
  EXPECT_EQ(during["inflight_count"], 1);
  EXPECT_TRUE(during["last_job_age_seconds"].is_number());
  // While the job runs, last_job_age_seconds is already a number, but last_job_at stays null and
  // no receipt is counted; both change only once the job is answered.
  EXPECT_TRUE(during["last_job_at"].is_null());
  EXPECT_EQ(during["receipts_written"], 0);
  runtime.release_generate();
  job.join();

  Value after = v1_health();
  EXPECT_EQ(after["inflight_count"], 0);
  EXPECT_EQ(after["receipts_written"], 1);
  EXPECT_TRUE(after["last_job_at"].is_string());
}

TEST_F(AgentEndToEnd, HeartbeatsCountUpWhileTheModelRunsAndStopWithTheJob) {
  // The id holds a slash and a space, and the scheduler's counters are looked up by it exactly as
  // written.
  const std::string job_id = "job/slow 1";
  runtime.hold_generate();
  std::thread job([&] { EXPECT_EQ(run(job_id, payload("slow one"))->status, 200); });
  ASSERT_TRUE(scheduler.wait_for_heartbeats(job_id, 3));
  runtime.release_generate();
  job.join();

  const auto at_answer = scheduler.counters_for(job_id);
  ASSERT_GE(at_answer.size(), 3u);
  // Heartbeats carry counters 1, 2, 3 and so on, with no gap and no repeat.
  for (std::size_t i = 0; i < at_answer.size(); ++i) EXPECT_EQ(at_answer[i], static_cast<std::int64_t>(i + 1));
  // Two intervals and more after the answer: nothing further arrived.
  std::this_thread::sleep_for(2500ms);
  // The counters are unchanged after the wait, so heartbeats ended with the answer.
  EXPECT_EQ(scheduler.counters_for(job_id), at_answer);
}

TEST_F(AgentEndToEnd, BackendSwitchedOffRefusesJobsAndReportsDegraded) {
  // SIGUSR1 takes effect asynchronously, so health is polled until it reports the backend off.
  harness->switch_backend_off();
  Value health;
  tf::testing::eventually([&] {
    health = v1_health();
    return health["backend_ok"] == false;
  });
  EXPECT_EQ(health["backend_ok"], false);
  EXPECT_EQ(health["healthy"], false);
  EXPECT_EQ(health["watchdog_state"], "degraded");

  auto refused = run("job-off", payload("anyone there"));
  ASSERT_TRUE(refused.ok());
  EXPECT_EQ(refused->status, 503);
  EXPECT_EQ(refused->body, R"({"detail":"node unhealthy"})");
  // A body that is no run request is still refused as such.
  auto bad = post_run(harness->url("/v1/run"), "{}");
  ASSERT_TRUE(bad.ok());
  EXPECT_EQ(bad->status, 422);
  EXPECT_EQ(v1_health()["inflight_count"], 0);
  EXPECT_TRUE(runtime.requests("/api/generate").empty());
}

TEST_F(AgentEndToEnd, JobOutcomesMapToStatusAndDetail) {
  Caller stranger;
  struct Case {
    std::string name;
    Value payload;
    Value extra;
    int generate_status;  // the runtime's answer to the inference
    int status;
    std::string body;
  };
  // Each case's extra replaces members of the request. A bad ciphertext, another recipient key, or
  // a box sealed to a key the node doesn't hold all get the same 400 detail. Only the runtime case
  // changes the runtime's answer, and its 503 comes back as a 403 sandbox refusal.
  const std::vector<Case> cases = {
      {"bad base64", payload("x"), json(R"({"ciphertext_b64":"not base64!"})"), 200, 400,
       R"({"detail":"decryption failed"})"},
      {"addressed to another key", payload("x"), json(R"({"recipient_pub_b64":")" + b64(stranger.box_public) + "\"}"),
       200, 400, R"({"detail":"decryption failed"})"},
      {"sealed to another key", payload("x"),
       json(R"({"ciphertext_b64":")" + sealed_b64("{\"prompt\":\"x\"}", stranger.box_public) + "\"}"), 200, 400,
       R"({"detail":"decryption failed"})"},
      {"option over its limit", json(R"({"model":"llama3.2","prompt":"x","options":{"num_ctx":9000}})"),
       Value::object(), 200, 422, ""},
      {"model not allowlisted", payload("x", "mystery:70b"), Value::object(), 200, 403,
       R"({"detail":{"code":"model_not_allowlisted","message":"model not allowlisted: mystery:70b"}})"},
      {"trust denied", payload("x"), json(R"({"customer_id":"c1","allowed_trust_domains":["CUSTOMER:c2"]})"), 200, 403,
       R"({"detail":{"code":"trust_denied","message":"trust_domain_denied"}})"},
      {"sandbox refusal", payload("send EGRESS_PROBE out"), Value::object(), 200, 403,
       R"({"detail":{"code":"sandbox_blocked","message":"egress denied"}})"},
      {"runtime unavailable", payload("x"), Value::object(), 503, 403,
       R"({"detail":{"code":"sandbox_blocked","message":"sandbox unavailable: ollama status 503 Service Unavailable"}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // set_generate runs for every case, so one case's runtime status doesn't carry into the next.
    runtime.set_generate(c.generate_status, R"({"response":"fine"})");
    auto res = run("job-" + c.name, c.payload, c.extra);
    ASSERT_TRUE(res.ok());
    EXPECT_EQ(res->status, c.status);
    // An empty expected body skips the comparison; the option case is checked after the loop
    // instead.
    if (!c.body.empty()) {
      EXPECT_EQ(res->body, c.body);
    }
  }
  // The option refusal names its code, and the message repeats it before the limit's text.
  auto res = run("job-options", cases[3].payload);
  ASSERT_TRUE(res.ok());
  const Value detail = json(res->body)["detail"];
  EXPECT_EQ(detail["code"], "num_ctx_exceeds_limit");
  EXPECT_TRUE(detail["message"].get<std::string>().starts_with("num_ctx_exceeds_limit: ")) << res->body;
  // None of the refused jobs was booked.
  EXPECT_EQ(v1_health()["receipts_written"], 0);
}

TEST_F(AgentEndToEnd, OtherPathsAndMethodsGetEmptyBodies) {
  struct Case {
    std::string method, path;
    int status;
  };
  // Known paths with the wrong method get 405 and an unknown path gets 404, each with an empty
  // body.
  for (const Case& c : {Case{"GET", "/v1/run", 405}, Case{"POST", "/health", 405}, Case{"POST", "/v1/health", 405},
                        Case{"GET", "/v2/run", 404}}) {
    SCOPED_TRACE(c.method + " " + c.path);
    tf::http::Request r;
    r.method = c.method;
    r.url = harness->url(c.path);
    auto res = tf::http::send(r);
    ASSERT_TRUE(res.ok());
    EXPECT_EQ(res->status, c.status);
    EXPECT_EQ(res->body, "");
  }
}

TEST_F(AgentEndToEnd, JobsOverTheLimitAreRefusedWhileHealthAnswers) {
  // The limit is the transport's default. Every slot is filled with a held job, and the test waits
  // until all of them have reached the runtime before sending one more.
  const std::size_t limit = nightweave_core::agent_server::TransportLimits{}.max_jobs_in_flight;
  runtime.hold_generate();
  std::vector<std::thread> jobs;
  std::vector<int> statuses(limit, 0);
  for (std::size_t i = 0; i < limit; ++i) {
    jobs.emplace_back([&, i] {
      auto res = run("job-hang-" + std::to_string(i), payload("hang"));
      // Each thread writes only its own element of statuses, which is read only after the joins.
      statuses[i] = res.ok() ? res->status : -1;
    });
  }
  ASSERT_TRUE(runtime.wait_for_generate_requests(limit));

  // The job over the limit is refused with 503, while /health still answers 200 and the in-flight
  // count equals the limit.
  auto busy = run("job-one-too-many", payload("no room"));
  ASSERT_TRUE(busy.ok());
  EXPECT_EQ(busy->status, 503);
  EXPECT_EQ(busy->body, R"({"detail":"node busy"})");
  auto health = get(harness->url("/health"));
  ASSERT_TRUE(health.ok());
  EXPECT_EQ(health->status, 200);
  EXPECT_EQ(v1_health()["inflight_count"], static_cast<int>(limit));

  runtime.release_generate();
  for (auto& t : jobs) t.join();
  for (int s : statuses) EXPECT_EQ(s, 200);
  // After the held jobs finish, a slot is free again.
  EXPECT_EQ(run("job-after", payload("room again"))->status, 200);
}

TEST_F(AgentEndToEnd, LowOrderReplyKeysAreRefusedBeforeAnythingRunsOrIsBooked) {
  auto first = run("job-delivered", payload("first one"));
  ASSERT_TRUE(first.ok());
  ASSERT_EQ(first->status, 200) << first->body;
  const auto delivered = check_receipt(first->body, keys.sign_public, caller);

  // Each key below is sent as the caller's reply key in place of the fixture caller's, and every
  // one must be refused with the same 400 as a failed decryption.
  Bytes order_eight = tf::hex_to_bytes("e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800").value();
  Bytes p_plus_one(32, 0xff);
  p_plus_one[0] = 0xee;
  p_plus_one[31] = 0x7f;
  struct Case {
    std::string name;
    Bytes key;
  };
  for (const Case& c : {Case{"zero", Bytes(32, 0)}, Case{"order eight", order_eight}, Case{"p+1", p_plus_one}}) {
    SCOPED_TRACE(c.name);
    Value extra = Value::object();
    extra["caller_box_pub_b64"] = b64(c.key);
    auto refused = run("job-" + c.name, payload("never run"), extra);
    ASSERT_TRUE(refused.ok());
    EXPECT_EQ(refused->status, 400);
    EXPECT_EQ(refused->body, R"({"detail":"decryption failed"})");
  }
  // Only the first job reached the runtime and was booked. The next job still chains to its
  // receipt, so the refused jobs left the chain unchanged.
  EXPECT_EQ(runtime.requests("/api/generate").size(), 1u);
  EXPECT_EQ(v1_health()["receipts_written"], 1);

  auto next = run("job-next", payload("after them"));
  ASSERT_TRUE(next.ok());
  ASSERT_EQ(next->status, 200) << next->body;
  EXPECT_EQ(check_receipt(next->body, keys.sign_public, caller).receipt["parent_receipt_hash"],
            delivered.recomputed_hash);
}

TEST_F(AgentEndToEnd, JobIdsThatAreNoPathSegmentAreRefused) {
  // ".", ".." and an empty id are refused when the body is read, before anything runs or is
  // counted in flight.
  for (const std::string id : {".", "..", ""}) {
    SCOPED_TRACE(id);
    auto res = run(id, payload("x"));
    ASSERT_TRUE(res.ok());
    EXPECT_EQ(res->status, 400);
    EXPECT_TRUE(res->body.starts_with("Failed to deserialize the JSON body into the target type: job_id: "))
        << res->body;
  }
  EXPECT_TRUE(runtime.requests("/api/generate").empty());
  EXPECT_EQ(v1_health()["inflight_count"], 0);
}

// SIGTERM while jobs run: answered when the runtime answers within the drain, cut off and not
// booked when it never answers; the agent exits within the bound either way.
// Each job talks to the runtime over one connection of its own (its inference and its fact
// queries), even with a runtime that keeps connections alive; a runtime restarted between jobs
// breaks nothing.
TEST_F(AgentEndToEnd, EachJobHasOneRuntimeConnectionOfItsOwnAndARestartBreaksNothing) {
  // The fixture's harness is stopped, and a new one is pointed at a runtime that keeps connections
  // alive.
  ASSERT_EQ(harness->stop(), 0);
  auto kept = std::make_unique<tf_fakes::FakeModelRuntime>();
  kept->set_keep_alive(true);
  kept->set_tags({"llama3.2:latest"});
  kept->set_generate_script(tf_fakes::GenerateScript::echo);
  harness = std::make_unique<Harness>(keys, kept->base_url(), scheduler.base_url());
  ASSERT_TRUE(harness->started()) << harness->first_line();
  // accepted() counts connections the runtime took. Counting from here leaves out any made while
  // the harness started.
  const std::size_t before = kept->accepted();
  for (const char* id : {"job-1", "job-2"}) {
    auto res = run(id, payload("hello"));
    ASSERT_TRUE(res.ok());
    ASSERT_EQ(res->status, 200) << res->body;
  }
  // Two jobs make two new connections, with one generate and one version request each, so no job
  // reused another's connection even though keep-alive would allow it.
  EXPECT_EQ(kept->accepted(), before + 2);
  EXPECT_EQ(kept->requests("/api/generate").size(), 2u);
  EXPECT_EQ(kept->requests("/api/version").size(), 2u);

  const std::uint16_t port = kept->port();
  // The runtime is destroyed and a new one is made on the same port. The next job must open one
  // fresh connection and still succeed.
  kept.reset();
  kept = std::make_unique<tf_fakes::FakeModelRuntime>(port);
  kept->set_keep_alive(true);
  kept->set_tags({"llama3.2:latest"});
  kept->set_generate_script(tf_fakes::GenerateScript::echo);
  auto after = run("job-3", payload("after the restart"));
  ASSERT_TRUE(after.ok());
  ASSERT_EQ(after->status, 200) << after->body;
  EXPECT_EQ(check_receipt(after->body, keys.sign_public, caller).output, "after the restart");
  EXPECT_EQ(kept->accepted(), 1u);
  EXPECT_EQ(harness->stop(), 0);
  // harness is left null, so TearDown skips its own stop.
  harness.reset();
}

TEST_F(AgentEndToEnd, StopDrainsJobsInFlightWithinTheBound) {
  constexpr auto kBound = std::chrono::seconds(10);
  struct Case {
    std::string name;
    bool runtime_answers;
  };
  for (const Case& c : {Case{"slow runtime", true}, Case{"silent runtime", false}}) {
    SCOPED_TRACE(c.name);
    // Each case resets harness after stopping it, so the second case starts a new one.
    if (!harness) {
      harness = std::make_unique<Harness>(keys, runtime.base_url(), scheduler.base_url());
      ASSERT_TRUE(harness->started()) << harness->first_line();
    }
    // Counts are taken relative to the requests that earlier jobs already made.
    const std::size_t asked = runtime.requests("/api/generate").size();
    if (c.runtime_answers) {
      runtime.set_generate_delay(std::chrono::milliseconds(1500));
    } else {
      runtime.hold_generate();
    }
    std::vector<std::string> answers(3);
    std::vector<int> statuses(3, 0);
    std::vector<std::thread> jobs;
    for (int i = 0; i < 3; ++i) {
      jobs.emplace_back([&, i] {
        auto res = run(c.name + std::to_string(i), payload("held job " + std::to_string(i)));
        statuses[i] = res.ok() ? res->status : -1;
        answers[i] = res.ok() ? res->body : res.error().message;
      });
    }
    ASSERT_TRUE(runtime.wait_for_generate_requests(asked + 3));
    const auto start = std::chrono::steady_clock::now();
    // stop() sends SIGTERM and waits for the exit, so took measures how long the harness needs to
    // drain or cut off its three jobs.
    const int exit_status = harness->stop();
    const auto took = std::chrono::steady_clock::now() - start;
    harness.reset();
    for (auto& t : jobs) t.join();
    // The hold is released only after the jobs have joined, so in the silent case they ended
    // without any runtime answer. The delay is cleared so the next case starts without it.
    runtime.release_generate();
    runtime.set_generate_delay(std::chrono::milliseconds(0));

    EXPECT_TRUE(WIFEXITED(exit_status) && WEXITSTATUS(exit_status) == 0) << exit_status;
    // Records stop_ms_1 for the slow runtime and stop_ms_0 for the silent one as test properties.
    RecordProperty("stop_ms_" + std::to_string(c.runtime_answers),
                   std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
    EXPECT_LT(took, kBound);
    for (int i = 0; i < 3; ++i) {
      SCOPED_TRACE(i);
      // When the runtime answers within the drain, every job gets a signed 200. When it never
      // answers, each job is cut off with 503 "node killed".
      if (c.runtime_answers) {
        ASSERT_EQ(statuses[i], 200) << answers[i];
        EXPECT_TRUE(check_receipt(answers[i], keys.sign_public, caller).signature_valid);
      } else {
        EXPECT_EQ(statuses[i], 503);
        EXPECT_EQ(answers[i], R"({"detail":"node killed"})");
      }
    }
  }
}

}  // namespace
