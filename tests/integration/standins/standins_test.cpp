// The stand-in model runtime's scripted generate answers, the stand-in scheduler's record of job
// heartbeats, and the request body reader the stand-ins share, which the node's tests rely on.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tf/http.hpp"
#include "tf/json.hpp"
#include "tf/testing/child.hpp"
#include "tf_fakes/json_body.hpp"
#include "tf_fakes/model_runtime.hpp"
#include "tf_fakes/scheduler.hpp"

namespace {

// When the send fails, the EXPECT records the failure and an empty Response is returned, so the
// caller's status check fails too instead of dereferencing an error.
tf::http::Response post(const std::string& url, const std::string& body) {
  tf::http::Request req;
  req.method = "POST";
  req.url = url;
  req.headers = {{"content-type", "application/json"}};
  req.body = body;
  auto r = tf::http::send(req);
  EXPECT_TRUE(r.ok());
  return r.ok() ? *r : tf::http::Response{};
}

TEST(StandInRequestReader, MemberOrderAndStringMembers) {
  const auto body = tf_fakes::read_json_body(R"({"b":{"y":[{"n":1,"m":2}],"x":2},"a":"text","model":7,"name":"n"})");
  ASSERT_TRUE(body);
  // Keys come back in the order the text gives them, not sorted: "b" precedes "a".
  EXPECT_EQ(body->member_order(), (std::vector<std::string>{"b", "a", "model", "name"}));
  EXPECT_EQ(body->member_order("/b"), (std::vector<std::string>{"y", "x"}));
  EXPECT_EQ(body->member_order("/b/y/0"), (std::vector<std::string>{"n", "m"}));
  // A path that reaches a string, an array, a missing key or an out-of-range index gives an empty
  // list, not an error.
  for (const char* none : {"/a", "/b/y", "/missing", "/b/y/5"}) EXPECT_TRUE(body->member_order(none).empty()) << none;
  // string_member returns the first listed name whose value is a string: "model" holds 7, so
  // "name" gives "n"; when no name matches, it returns "".
  EXPECT_EQ(body->string_member({"model", "name"}), "n");  // a member that is no string is passed over
  EXPECT_EQ(body->string_member({"a", "name"}), "text");
  EXPECT_EQ(body->string_member({"prompt"}), "");
}

TEST(StandInRequestReader, AnythingButOneObjectIsNoBody) {
  // 5000 nested arrays are refused, as are empty text, a top level that is not an object, unclosed
  // text, a second value after the object and a trailing comma; whitespace around a single object
  // is accepted.
  const std::string deep = R"({"a":)" + std::string(5000, '[') + std::string(5000, ']') + "}";
  for (const std::string& text : {std::string(), std::string("[]"), std::string(R"("x")"), std::string("{"),
                                  std::string(R"({"a":1} {})"), std::string(R"({"a":1,})"), deep}) {
    EXPECT_FALSE(tf_fakes::read_json_body(text)) << text.substr(0, 40);
  }
  EXPECT_TRUE(tf_fakes::read_json_body(R"( {"a":[1,{"b":null}]} )"));
}

TEST(StandInRuntime, GenerateScripts) {
  struct Case {
    std::string script;
    std::vector<int> statuses;  // of successive requests
    std::string last_body;
  };
  // "503-503-200" answers 503 twice and then 200 for every later request, while "404" keeps
  // answering 404. "echo" returns the prompt with eval_count 2 for "two words". Each body reports
  // model "" although the request sent "m".
  const std::vector<Case> cases = {
      {"ok", {200}, R"({"model":"","response":"ok","done":true})"},
      {"503-503-200", {503, 503, 200, 200}, R"({"model":"","response":"ok","done":true})"},
      {"404", {404, 404}, R"({"error":"model not found"})"},
      {"no-response", {200}, R"({"done":true})"},
      {"echo", {200}, R"({"done":true,"eval_count":2,"model":"","response":"two words"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    tf_fakes::FakeModelRuntime runtime;
    runtime.set_generate_script(*tf_fakes::generate_script_from_name(c.script));
    tf::http::Response last;
    for (int status : c.statuses) {
      last = post(runtime.base_url() + "/api/generate", R"({"model":"m","prompt":"two words"})");
      EXPECT_EQ(last.status, status);
    }
    EXPECT_EQ(last.body, c.last_body);
    // Every generate request is logged, including those answered 503 or 404.
    EXPECT_EQ(runtime.requests("/api/generate").size(), c.statuses.size());
    EXPECT_TRUE(runtime.requests("/api/show").empty());
  }
}

TEST(StandInRuntime, SlowReplyAndLog) {
  tf_fakes::FakeModelRuntime runtime;
  // A 5 s delay against the 200 ms client timeout below makes the send fail as timed out rather
  // than with a status.
  runtime.set_generate_delay(std::chrono::seconds(5));
  runtime.set_generate_script(tf_fakes::GenerateScript::slow);
  tf::http::Request gen;
  gen.method = "POST";
  gen.url = runtime.base_url() + "/api/generate";
  gen.body = R"({"prompt":"p"})";
  gen.timeout = std::chrono::milliseconds(200);
  auto slow = tf::http::send(gen);
  ASSERT_FALSE(slow.ok());
  EXPECT_TRUE(slow.error().timed_out);

  tf::http::Request log;
  log.url = runtime.base_url() + "/_standin/requests";
  auto r = tf::http::send(log);
  ASSERT_TRUE(r.ok());
  auto v = tf::json::parse(r->body);
  ASSERT_TRUE(v.ok());
  ASSERT_EQ(v->size(), 2u);
  EXPECT_EQ((*v)[0]["path"], "/api/generate");
  EXPECT_EQ((*v)[0]["body"], R"({"prompt":"p"})");
}

TEST(StandInScheduler, RecordsJobHeartbeats) {
  tf_fakes::FakeScheduler scheduler;
  const std::string base = scheduler.base_url();
  // The job id is percent-decoded before it is recorded: "a%2Fb%20c" is kept as "a/b c".
  EXPECT_EQ(post(base + "/v1/jobs/job-1/heartbeat", R"({"progress_counter":1})").status, 200);
  EXPECT_EQ(post(base + "/v1/jobs/a%2Fb%20c/heartbeat", R"({"progress_counter":2})").status, 200);
  EXPECT_EQ(post(base + "/v1/jobs/job-1/heartbeat", R"({"progress_counter":3})").status, 200);
  EXPECT_EQ(post(base + "/v1/jobs/job-1/other", "{}").status, 404);
  // Only the answer changes: the heartbeat is still recorded, and the non-numeric counter "x" is
  // stored as -1, while the 404 path at the line above records nothing.
  scheduler.set_heartbeat_status(500);
  EXPECT_EQ(post(base + "/v1/jobs/job-1/heartbeat", R"({"progress_counter":"x"})").status, 500);

  EXPECT_EQ(scheduler.counters_for("job-1"), (std::vector<std::int64_t>{1, 3, -1}));
  EXPECT_EQ(scheduler.counters_for("a/b c"), std::vector<std::int64_t>{2});
  // This is true once at least the given count is recorded within the wait: job-1 has 3, so 3
  // succeeds and 4 times out.
  EXPECT_TRUE(scheduler.wait_for_heartbeats("job-1", 3, std::chrono::milliseconds(10)));
  EXPECT_FALSE(scheduler.wait_for_heartbeats("job-1", 4, std::chrono::milliseconds(10)));
}

TEST(StandInScheduler, ProgramAnswersItsRecord) {
  tf::platform::SpawnOptions options;
  options.program = TF_FAKE_SCHEDULER;
  auto started = tf::testing::start_child(std::move(options), true);
  ASSERT_TRUE(started.ok()) << started.error().display();
  const pid_t pid = started->pid;
  const std::string& line = started->first_line;
  ASSERT_TRUE(line.starts_with("listening on ")) << line;
  const std::string base = "http://127.0.0.1:" + line.substr(13);

  EXPECT_EQ(post(base + "/v1/jobs/j%207/heartbeat", R"({"progress_counter":1})").status, 200);
  tf::http::Request get;
  get.url = base + "/_standin/heartbeats";
  auto r = tf::http::send(get);
  ::kill(pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->body, R"([{"job_id":"j 7","progress_counter":1}])");
  // The scheduler program exits with status 0 on SIGTERM.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
