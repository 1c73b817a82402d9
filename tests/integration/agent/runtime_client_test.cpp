// The executor's own requests to the model runtime: the direct inference with its retries, and
// the facts about a model for the receipt's identity.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>
#include <vector>

#include "nightweave_core/agent/runtime_client.hpp"
#include "tf/http.hpp"
#include "tf/json.hpp"
#include "tf_fakes/model_runtime.hpp"

namespace {

namespace agent = nightweave_core::agent;
using std::chrono::milliseconds;

// Queued replies are served before the standing one, and the sleeper records each pause. For
// example, "503, 503, 200" makes three requests with pauses of 2000 and 5000 ms, while "503 three
// times" stops after the third attempt with the same two pauses; 404 and 429 end after one
// request, and 500 is retried.
TEST(DirectPath, RetriesServerErrorsAndSendFailuresOnly) {
  struct Case {
    std::string name;
    std::vector<tf_fakes::GenerateReply> queued;
    int standing_status;
    std::string standing_body;
    std::string expected;  // the result's "response", or the error text
    bool ok;
    std::size_t requests;
    std::vector<milliseconds> waits;
  };
  const std::string ok_body = R"({"response":"fine","eval_count":1})";
  // A 503 reply with an empty third member, queued twice in the first case.
  const tf_fakes::GenerateReply busy{503, R"({"error":"busy"})", {}};
  const std::vector<Case> cases = {
      {"503, 503, 200", {busy, busy}, 200, ok_body, "fine", true, 3, {milliseconds(2000), milliseconds(5000)}},
      {"404 ends at once", {}, 404, R"({"error":"no such model"})", "ollama status 404", false, 1, {}},
      {"503 three times",
       {},
       503,
       R"({"error":"busy"})",
       "ollama status 503",
       false,
       3,
       {milliseconds(2000), milliseconds(5000)}},
      {"500 then 200", {{500, "{}", {}}}, 200, ok_body, "fine", true, 2, {milliseconds(2000)}},
      {"429 is not retried", {}, 429, "{}", "ollama status 429", false, 1, {}},
      {"200 that is not JSON", {}, 200, "<html>", "", false, 1, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tf_fakes::FakeModelRuntime runtime;
    runtime.set_generate(c.standing_status, c.standing_body);
    runtime.queue_generate(c.queued);
    std::vector<milliseconds> waits;
    // The base URL ends in a slash, yet requests are counted at "/api/generate", so the join does
    // not double the slash.
    auto got =
        agent::generate_direct(runtime.base_url() + "/", {{"model", "m"}}, [&](milliseconds d) { waits.push_back(d); });
    EXPECT_EQ(got.ok(), c.ok);
    if (got.ok()) {
      EXPECT_EQ((*got)["response"], c.expected);
    } else if (!c.expected.empty()) {
      EXPECT_EQ(got.error(), c.expected);
    } else {
      // Only checks that the text is non-empty, since the wording comes from the JSON reader.
      EXPECT_FALSE(got.error().empty());  // the JSON reader's own text
    }
    EXPECT_EQ(runtime.requests("/api/generate").size(), c.requests);
    EXPECT_EQ(waits, c.waits);
  }
}

TEST(DirectPath, SendFailuresAreRetriedAndTheLastTextKept) {
  std::string base;
  {
    tf_fakes::FakeModelRuntime gone;
    base = gone.base_url();
  }
  int waits = 0;
  auto got = agent::generate_direct(base, {{"model", "m"}}, [&](milliseconds) { ++waits; });
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error(), "error sending request for url (" + base + "/api/generate)");
  EXPECT_EQ(waits, 2);
}

// Case by case: a show answer with a digest needs no tags request; a show model list counts only
// an exact name; when show gives no digest, tags is asked and "llama3.2:latest" matches while
// "llama3.2-vision:1b" and a non-string name do not; a numeric quantization level gives none.
TEST(RuntimeFacts, GatheredFromVersionShowAndTags) {
  struct Case {
    std::string name;
    std::optional<std::string> show;  // the "/api/show" answer for the model, or 404
    std::optional<std::string> tags;  // the "/api/tags" body
    agent::RuntimeFacts expected;
    bool asks_tags;
  };
  const std::string version = "0.0.0-standin";
  const std::vector<Case> cases = {
      {"show gives digest and quantization",
       R"({"digest":"d1","details":{"quantization_level":"Q4_K_M"}})",
       R"({"models":[{"name":"llama3.2","digest":"other"}]})",
       {"d1", version, "Q4_K_M"},
       false},
      {"show's model list, exact name only",
       R"({"models":[{"name":"llama3.2:latest","digest":"no"},{"name":"llama3.2","digest":"d2"}]})",
       std::nullopt,
       {"d2", version, std::nullopt},
       false},
      {"tags entry with the tag and a version",
       std::nullopt,
       R"({"models":[{"name":"llama3.2-vision:1b","digest":"no"},{"name":7,"digest":"no"},{"name":"llama3.2:latest","digest":"d3"}]})",
       {"d3", version, std::nullopt},
       true},
      {"no entry names the model",
       R"({"details":{"quantization_level":5}})",
       R"({"models":[{"name":"llama3.2-vision:1b","digest":"no"},{"name":"llama3.2:1b"}]})",
       {std::nullopt, version, std::nullopt},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tf_fakes::FakeModelRuntime runtime;
    if (c.show) runtime.set_show("llama3.2", *c.show);
    runtime.set_tags_body(c.tags);
    EXPECT_EQ(agent::query_runtime_facts(runtime.base_url() + "/", "llama3.2"), c.expected);
    EXPECT_EQ(runtime.requests("/api/tags").size(), c.asks_tags ? 1u : 0u);
    const auto show = runtime.requests("/api/show");
    // Show is asked exactly once in every case, with the model's name in the body.
    ASSERT_EQ(show.size(), 1u);
    EXPECT_EQ(show[0].body, R"({"name":"llama3.2"})");
  }
}

TEST(RuntimeFacts, TheQueriesShareAConnectionTheRuntimeKeepsAlive) {
  for (const bool keep_alive : {true, false}) {
    SCOPED_TRACE(keep_alive ? "kept alive" : "closed after each answer");
    tf_fakes::FakeModelRuntime runtime;
    runtime.set_keep_alive(keep_alive);
    runtime.set_show("llama3.2", R"({"details":{"quantization_level":"Q8_0"}})");
    runtime.set_tags_body(R"({"models":[{"name":"llama3.2:latest","digest":"d4"}]})");
    const agent::RuntimeFacts facts = agent::query_runtime_facts(runtime.base_url(), "llama3.2");
    EXPECT_EQ(facts.digest, "d4");
    EXPECT_EQ(facts.quantization_level, "Q8_0");
    ASSERT_EQ(runtime.requests().size(), 3u);  // show, tags, version
    // Three requests arrive on one accepted connection when it is kept alive, and on three
    // connections when each answer closes it.
    EXPECT_EQ(runtime.accepted(), keep_alive ? 1u : 3u);
  }
}

TEST(RuntimeFacts, NothingAnsweringGivesNone) {
  std::string base;
  {
    tf_fakes::FakeModelRuntime gone;
    base = gone.base_url();
  }
  // Nothing answers show, tags or version, so every fact is absent.
  EXPECT_TRUE(agent::query_runtime_facts(base, "llama3.2").empty());
}

}  // namespace

namespace {

// On the job's client a generate reply that is not a whole generate answer drops the connection:
// the runtime's next request comes on a new one. Without a client such a 2xx reply is the result.
TEST(DirectPath, OnAKeptClientAReplyThatIsNoGenerateAnswerTakesItsConnection) {
  struct Case {
    std::string name;
    int status;
    std::string body;
    std::string error;  // empty: the reply is the result
    std::size_t connections;
  };
  const std::vector<Case> cases = {
      {"an answer", 200, R"({"response":"fine"})", "", 1},
      {"no response text", 200, R"({"eval_count":0})", "missing response field", 2},
      {"a version reply", 200, R"({"version":"0.1"})", "missing response field", 2},
      {"not found", 404, R"({"error":"no such model"})", "ollama status 404", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tf_fakes::FakeModelRuntime runtime;
    runtime.set_keep_alive(true);
    runtime.set_generate(c.status, c.body);
    tf::http::Client client;
    // The call passes a null in the fourth slot and the test's own client in the last, so the
    // connection's fate can be checked afterwards.
    auto got = agent::generate_direct(
        runtime.base_url(), {{"model", "m"}}, [](milliseconds) {}, nullptr, &client);
    if (c.error.empty()) {
      ASSERT_TRUE(got.ok()) << got.error();
      EXPECT_TRUE(client.reusable());
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error(), c.error);
      EXPECT_FALSE(client.reusable());
    }
    tf::http::Request version;
    version.url = runtime.base_url() + "/api/version";
    // A follow-up request on the same client shows whether the connection survived: one accepted
    // connection if it was kept, two if the generate reply dropped it.
    ASSERT_TRUE(client.send(version).ok());
    EXPECT_EQ(runtime.accepted(), c.connections);
  }
}

}  // namespace

namespace {

// The pause between generate attempts, when no test sleeper stands in for it, wakes on the cancel
// flag: a pause of an hour ends once the flag is raised (the wait fails only on a hang).
TEST(DirectPath, ThePauseBetweenAttemptsWakesOnTheCancelFlag) {
  // With no flag, a 1 ms pause simply completes and reports true.
  EXPECT_TRUE(agent::pause_unless_cancelled(milliseconds(1), nullptr));
  std::atomic<bool> cancelled{false};
  auto paused =
      std::async(std::launch::async, [&] { return agent::pause_unless_cancelled(std::chrono::hours(1), &cancelled); });
  // The flag may be raised before the pause begins, so false is expected whether the flag is seen
  // at the start or during the hour's wait.
  cancelled = true;
  ASSERT_EQ(paused.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_FALSE(paused.get());
}

}  // namespace
