// The job executor from run request to signed receipt: the failure kinds in the order the steps
// meet them (none books anything), the receipt and its signature checked with the node's own
// key, the output opened by the caller, the chain of parents, the runtime facts and the price.
#include <gtest/gtest.h>

#include <sodium.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "job_fixture.hpp"
#include "nightweave_core/agent/executor.hpp"
#include "nightweave_core/receipts/receipt.hpp"
#include "tf/http.hpp"
#include "tf/json.hpp"

namespace {

using namespace job_fixture;
namespace receipts = nightweave_core::receipts;
using Kind = agent::RunError::Kind;

std::string failure(const agent::RunError& e) { return std::string(agent::run_error_name(e.kind)) + " " + e.text; }

TEST(Executor, FailureKindsInTheOrderOfTheStepsBookNothing) {
  const nightweave_core::model_manager::allowlist::ModelManifest allowlist;
  for (const auto& c : failure_cases()) {
    SCOPED_TRACE(c.name);
    Node node;
    std::string payload = c.payload;
    auto r = node.request(payload);
    while (!r.ciphertext_b64.ends_with('=')) r = node.request(payload += " ");
    if (c.arrange) c.arrange(r, node);
    auto env = node.environment(c.through_sandbox);
    env.allowlist = &allowlist;
    agent::NodeRuntime runtime;
    auto got = agent::execute_job(node.config, runtime, r, env);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(failure(got.error()), std::string(agent::run_error_name(c.kind)) + " " + c.text);
    const auto snap = runtime.snapshot();
    EXPECT_EQ(snap.receipts_written, 0u);
    EXPECT_EQ(snap.total_cents, 0u);
    EXPECT_EQ(runtime.take_parent_hash(std::nullopt), "");
  }
}

TEST(Executor, SignsTheReceiptAndSealsTheOutputToTheCaller) {
  Node node;
  agent::NodeRuntime runtime;
  const std::string payload = R"({"model":"qwen2.5:7b","prompt":"three little words"})";
  auto got = agent::execute_job(node.config, runtime, node.request(payload), node.environment());
  ASSERT_TRUE(got.ok()) << failure(got.error());
  const receipts::SignedReceipt& s = *got;
  const receipts::JobReceipt& r = s.receipt;

  ASSERT_TRUE(s.sealed_output_b64);
  EXPECT_EQ(open_b64(*s.sealed_output_b64, node.caller), "three little words");
  EXPECT_EQ(r.job_id, "job-1");
  EXPECT_EQ(r.node_id, "node-1");
  EXPECT_EQ(r.model_id, "qwen2.5:7b");
  EXPECT_EQ(r.model_class, "7b");
  EXPECT_EQ(r.input_hash, sha256_hex(payload));
  EXPECT_EQ(r.output_hash, sha256_hex("three little words"));
  EXPECT_EQ(r.input_tokens, 3);
  EXPECT_EQ(r.output_tokens, 3);
  EXPECT_EQ(r.cost_cents, 1);
  EXPECT_EQ(r.cost, 0.01);
  EXPECT_EQ(r.price_book_version, "2026.06.1");
  EXPECT_EQ(r.receipt_schema_version, "2");
  EXPECT_EQ(r.parent_receipt_hash, "");
  EXPECT_LE(r.started, r.finished);
  ASSERT_TRUE(r.model_identity);
  EXPECT_EQ(r.model_identity->runtime_version, "0.0.0-standin");

  // The signature checks against the node's own signing key, over the body whose hash is given.
  const std::string body = receipts::body_bytes(r);
  EXPECT_EQ(s.content_hash, sha256_hex(body));
  auto signature = tf::base64url_decode(s.signature);
  ASSERT_TRUE(signature && signature->size() == crypto_sign_BYTES);
  EXPECT_EQ(crypto_sign_verify_detached(signature->data(), reinterpret_cast<const unsigned char*>(body.data()),
                                        body.size(), node.keys.sign_public.data()),
            0);

  const auto snap = runtime.snapshot();
  EXPECT_EQ(snap.receipts_written, 1u);
  EXPECT_EQ(snap.total_cents, 1u);
  EXPECT_EQ(snap.today_tokens, 3u);
}

TEST(Executor, ChainsReceiptsAndNamesThePseudonym) {
  Node node;
  agent::NodeRuntime runtime;
  auto first =
      agent::execute_job(node.config, runtime, node.request(R"({"prompt":"one"})", "job-a"), node.environment());
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first->receipt.parent_receipt_hash, "");

  auto r2 = node.request(R"({"prompt":"two"})", "job-b");
  r2.node_pseudonym = "n-7";
  auto second = agent::execute_job(node.config, runtime, r2, node.environment());
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second->receipt.parent_receipt_hash, first->content_hash.value());
  EXPECT_EQ(second->receipt.node_id, "n-7");

  auto r3 = node.request(R"({"prompt":"three"})", "job-c");
  r3.parent_output_hash = "named-parent";
  auto third = agent::execute_job(node.config, runtime, r3, node.environment());
  ASSERT_TRUE(third.ok());
  EXPECT_EQ(third->receipt.parent_receipt_hash, "named-parent");
  EXPECT_EQ(runtime.snapshot().receipts_written, 3u);
}

TEST(Executor, DirectPathOutputAndTokens) {
  struct Case {
    std::string reply;
    std::string output;
    std::int32_t tokens;
  };
  const std::vector<Case> cases = {
      {R"({"response":"a b","eval_count":5})", "a b", 5},
      {R"({"eval_count":0})", "", 0},
      {R"({"response":"x","eval_count":12.0})", "x", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    Node node;
    agent::NodeRuntime runtime;
    node.runtime.set_generate(200, c.reply);
    auto r = node.request(R"({"prompt":"p","options":{"seed":7}})");
    r.pinned_seed = 42;
    auto got = agent::execute_job(node.config, runtime, r, node.environment(false));
    ASSERT_TRUE(got.ok()) << failure(got.error());
    EXPECT_EQ(open_b64(*got->sealed_output_b64, node.caller), c.output);
    EXPECT_EQ(got->receipt.output_tokens, c.tokens);
    EXPECT_EQ(got->receipt.requested_options["seed"], 42);
    EXPECT_EQ(got->receipt.applied_options["seed"], 42);
  }
}

TEST(Executor, RuntimeFactsGoIntoTheIdentity) {
  Node node;
  agent::NodeRuntime runtime;
  node.runtime.set_show("llama3.2", R"({"digest":"sha256:abc","details":{"quantization_level":"Q4_0"}})");
  auto got = agent::execute_job(node.config, runtime, node.request(R"({"prompt":"p"})"), node.environment());
  ASSERT_TRUE(got.ok());
  const auto& id = *got->receipt.model_identity;
  EXPECT_EQ(id.weights_digest, "sha256:abc");
  EXPECT_EQ(id.quantization, "Q4_0");
  EXPECT_EQ(id.identity_assurance, nightweave_core::receipts::model_identity::IdentityAssurance::HashVerified);
  EXPECT_TRUE(node.runtime.requests("/api/tags").empty());  // the digest came from "/api/show"
}

// Jobs on clients of their own, as the agent gives them: a runtime that keeps connections alive
// answers each job's exchanges on one connection made for it, and a job cut off while its
// inference was out leaves nothing half-read for the next.
TEST(Executor, EachJobsExchangesShareAConnectionOfItsOwnAndACancelledOneLeavesNoneBehind) {
  Node node;
  node.runtime.set_keep_alive(true);
  node.runtime.set_show("llama3.2", R"({"digest":"sha256:abc"})");
  agent::NodeRuntime runtime;
  const auto run = [&](const std::string& job_id, const std::atomic<bool>* cancelled) {
    tf::http::Client client;
    auto env = node.environment();
    env.runtime_client = &client;
    env.cancelled = cancelled;
    return agent::execute_job(node.config, runtime, node.request(R"({"prompt":"p"})", job_id), env);
  };
  for (const char* id : {"job-1", "job-2"}) {
    auto got = run(id, nullptr);
    ASSERT_TRUE(got.ok()) << failure(got.error());
    EXPECT_EQ(got->receipt.model_identity->weights_digest, "sha256:abc");
  }
  EXPECT_EQ(node.runtime.accepted(), 2u);
  EXPECT_EQ(node.runtime.requests().size(), 6u);  // generate, show and version, twice

  std::atomic<bool> cancelled{false};
  node.runtime.hold_generate();
  auto held = std::async(std::launch::async, [&] { return run("job-3", &cancelled); });
  ASSERT_TRUE(node.runtime.wait_for_generate_requests(3));
  cancelled = true;
  auto killed = held.get();
  ASSERT_FALSE(killed.ok());
  EXPECT_EQ(killed.error().kind, Kind::NodeKilled);
  node.runtime.release_generate();

  auto next = run("job-4", nullptr);
  ASSERT_TRUE(next.ok()) << failure(next.error());
  EXPECT_EQ(node.runtime.accepted(), 4u);
  EXPECT_EQ(runtime.snapshot().receipts_written, 3u);
}

}  // namespace

// On the job's client a fact reply that is not of its query's kind (one a generate answer could
// be, or another query's) refuses the job, books nothing and drops the connection; the next job
// gets its answer on a connection of its own.
TEST(Executor, OnTheJobsClientAFactReplyOfAnotherKindRefusesTheJob) {
  struct Case {
    std::string name;
    std::string show;
    std::optional<std::string> tags;
  };
  const std::vector<Case> cases = {
      {"show answers as generate does", R"({"response":"someone else's","done":true})", std::nullopt},
      {"show answers as version does", R"({"version":"0.1"})", std::nullopt},
      {"tags answers as show does", R"({"details":{}})", R"({"models":[],"details":{}})"},
      {"tags answers as generate does", R"({"details":{}})", R"({"models":[],"response":"x"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Node node;
    node.runtime.set_keep_alive(true);
    node.runtime.set_show("llama3.2", c.show);
    node.runtime.set_tags_body(c.tags);
    agent::NodeRuntime runtime;
    {
      tf::http::Client client;
      auto env = node.environment();
      env.runtime_client = &client;
      auto got = agent::execute_job(node.config, runtime, node.request(R"({"prompt":"p"})"), env);
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error(), agent::RunError::of(Kind::RuntimeOutOfStep, "model runtime out of step"));
      EXPECT_FALSE(client.reusable());  // its connection dropped
    }
    EXPECT_EQ(runtime.snapshot().receipts_written, 0u);
    EXPECT_TRUE(node.runtime.requests("/api/version").empty());  // nothing more was asked

    node.runtime.set_show("llama3.2", R"({"digest":"sha256:abc"})");
    tf::http::Client client;
    auto env = node.environment();
    env.runtime_client = &client;
    auto next = agent::execute_job(node.config, runtime, node.request(R"({"prompt":"p"})"), env);
    ASSERT_TRUE(next.ok()) << failure(next.error());
    EXPECT_EQ(node.runtime.accepted(), 2u);
    EXPECT_EQ(runtime.snapshot().receipts_written, 1u);
  }
}

namespace {

// On the job's client a fact query that fails (runs out of its limit, answers something that is
// not JSON) or that the runtime refuses leaves its fact empty and the job is answered; a failed
// exchange takes its connection with it, so the queries after it go over a new one.
TEST(Executor, OnTheJobsClientAFailedFactQueryLeavesItsFactEmpty) {
  using Path = std::string;
  struct Case {
    std::string name;
    std::function<void(tf_fakes::FakeModelRuntime&)> arrange;
    std::optional<std::string> digest;
    std::optional<std::string> quantization;
    std::optional<std::string> version;
    std::size_t connections;
    std::vector<Path> left_while_held;
  };
  const std::string tags_with_digest = R"({"models":[{"name":"llama3.2:latest","digest":"sha256:tags"}]})";
  const std::vector<Case> cases = {
      {"show runs out of time",
       [&](tf_fakes::FakeModelRuntime& r) {
         r.set_tags_body(tags_with_digest);
         r.hold_queries({"/api/show"});
       },
       "sha256:tags",
       std::nullopt,
       "0.0.0-standin",
       2,
       {"/api/show"}},
      {"tags runs out of time",
       [](tf_fakes::FakeModelRuntime& r) { r.hold_queries({"/api/tags"}); },
       std::nullopt,
       "Q4_0",
       "0.0.0-standin",
       2,
       {"/api/tags"}},
      {"version runs out of time",
       [&](tf_fakes::FakeModelRuntime& r) {
         r.set_tags_body(tags_with_digest);
         r.hold_queries({"/api/version"});
       },
       "sha256:tags",
       "Q4_0",
       std::nullopt,
       1,
       {"/api/version"}},
      {"none answers",
       [](tf_fakes::FakeModelRuntime& r) {
         r.hold_queries({"/api/show", "/api/tags", "/api/version"});
       },
       std::nullopt,
       std::nullopt,
       std::nullopt,
       3,
       {"/api/show", "/api/tags", "/api/version"}},
      {"tags answers what is not JSON",
       [](tf_fakes::FakeModelRuntime& r) { r.set_tags_body("<html>"); },
       std::nullopt,
       "Q4_0",
       "0.0.0-standin",
       2,
       {}},
      {"tags refused",
       [](tf_fakes::FakeModelRuntime& r) { r.set_tags_status(500); },
       std::nullopt,
       "Q4_0",
       "0.0.0-standin",
       1,
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Node node;
    node.config.fact_limits = {std::chrono::milliseconds(200), std::chrono::milliseconds(200),
                               std::chrono::milliseconds(200)};
    node.runtime.set_keep_alive(true);
    node.runtime.set_show("llama3.2", R"({"details":{"quantization_level":"Q4_0"}})");
    c.arrange(node.runtime);
    agent::NodeRuntime runtime;
    tf::http::Client client;
    auto env = node.environment();
    env.runtime_client = &client;
    auto got = agent::execute_job(node.config, runtime, node.request(R"({"prompt":"p"})"), env);
    // Each held query's connection was closed by its limit while the runtime held it.
    for (const auto& path : c.left_while_held) EXPECT_TRUE(node.runtime.wait_for_left_while_held(path, 1)) << path;
    node.runtime.release_queries();
    ASSERT_TRUE(got.ok()) << failure(got.error());
    const auto& id = *got->receipt.model_identity;
    EXPECT_EQ(id.weights_digest, c.digest);
    EXPECT_EQ(id.quantization, c.quantization);
    EXPECT_EQ(id.runtime_version, c.version);
    EXPECT_EQ(runtime.snapshot().receipts_written, 1u);
    EXPECT_EQ(node.runtime.accepted(), c.connections);
  }
}

// A job cut off while a fact query is held: the query ends at once (the runtime sees its
// connection closed while it still holds it), nothing more is asked and nothing is booked.
TEST(Executor, ACancelDuringAFactQueryEndsItAndBooksNothing) {
  for (const std::string held : {"/api/show", "/api/tags", "/api/version"}) {
    SCOPED_TRACE(held);
    Node node;
    node.config.fact_limits = {std::chrono::minutes(1), std::chrono::minutes(1), std::chrono::minutes(1)};
    node.runtime.set_show("llama3.2", R"({"details":{"quantization_level":"Q4_0"}})");
    node.runtime.hold_queries({held});
    agent::NodeRuntime runtime;
    std::atomic<bool> cancelled{false};
    tf::http::Client client;
    auto env = node.environment();
    env.runtime_client = &client;
    env.cancelled = &cancelled;
    auto job = std::async(std::launch::async, [&] {
      return agent::execute_job(node.config, runtime, node.request(R"({"prompt":"p"})"), env);
    });
    ASSERT_TRUE(node.runtime.wait_for_held(held, 1));
    cancelled = true;
    EXPECT_TRUE(node.runtime.wait_for_left_while_held(held, 1));
    auto got = job.get();
    node.runtime.release_queries();
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().kind, Kind::NodeKilled);
    EXPECT_EQ(runtime.snapshot().receipts_written, 0u);
    EXPECT_EQ(runtime.take_parent_hash(std::nullopt), "");
    if (held != "/api/version") {
      EXPECT_TRUE(node.runtime.requests("/api/version").empty());
    }
  }
}

}  // namespace
