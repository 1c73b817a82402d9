#pragma once
// A stand-in local model runtime over HTTP: "/api/version", "/api/tags", a chunked NDJSON
// "/api/pull" with scripted outcomes, and "/api/show" and "/api/generate" with scripted answers.
//
// A successful pull streams these lines, one chunk each (percent 25, 50 and 100 on the layer):
//   {"status":"pulling manifest"}
//   {"status":"pulling <layer>","digest":"sha256:<...>","total":2000}
//   {"status":"pulling <layer>","digest":"sha256:<...>","total":2000,"completed":500}
//   ... "completed":1000 ... "completed":2000
//   {"status":"verifying sha256 digest"}
//   {"status":"writing manifest"}
//   {"status":"success"}
// and then, unless told otherwise, the pulled model appears in "/api/tags" (a name without a tag
// as "<name>:latest").
//
// "/api/generate" answers the replies queued with queue_generate one by one, then its standing
// reply (set_generate, or a GenerateScript). Every request is logged; requests(path) filters the
// log. GET "/_standin/requests" answers the log as JSON, for tests that run the program.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tf_fakes/http_server.hpp"

namespace tf_fakes {

enum class PullScript {
  ok,          // the lines above
  status404,   // 404 with {"error":"pull model manifest: file does not exist"}
  status500,   // 500 with {"error":"internal error"}
  error_line,  // status 200, "pulling manifest", then {"error":"..."} and the end of the body
  garbage,     // lines that are not JSON and a line split across two chunks among the lines above
  truncated,   // two lines, then the body breaks off inside a chunk
  stall,       // two lines, then nothing until the server stops
};

// "ok", "404", "500", "error-line", "garbage", "truncated", "stall".
std::optional<PullScript> pull_script_from_name(std::string_view name);

enum class GenerateScript {
  ok,           // 200 {"model":...,"response":"ok","done":true}
  echo,         // 200 with the prompt as "response" and its word count as "eval_count"
  flaky,        // 503 twice, then 200 as ok
  status404,    // 404 {"error":"model not found"}
  no_response,  // 200 {"done":true}: no "response" member
  slow,         // as ok, after the slow delay (set_generate_delay, default 3.5 s)
};

// "ok", "echo", "503-503-200", "404", "no-response", "slow".
std::optional<GenerateScript> generate_script_from_name(std::string_view name);

struct GenerateReply {
  int status = 200;
  std::string body;
  std::chrono::milliseconds delay{0};
};

// The runtime's text in the error line of PullScript::error_line.
inline constexpr std::string_view kPullErrorText = "pull model manifest: file does not exist";

class FakeModelRuntime {
 public:
  explicit FakeModelRuntime(std::uint16_t port = 0);
  ~FakeModelRuntime();

  std::string base_url() const;
  std::uint16_t port() const;

  void set_tags(std::vector<std::string> tags);
  std::vector<std::string> tags() const;
  // Answer "/api/tags" with this status and {"error":"..."}; 200 restores the listing.
  void set_tags_status(int status);
  // Answer "/api/tags" with this body as it stands (status 200).
  void set_tags_body(std::optional<std::string> raw);
  // Whether a successful pull adds the model to the listing (default true).
  void set_tags_follow_pulls(bool follow);

  void set_pull_script(PullScript script);  // for every model without its own
  void set_pull_script(const std::string& model, PullScript script);

  // "/api/show" answers the body for a model it knows, else 404.
  void set_show(const std::string& model, std::string body);
  // "/api/generate" answers this status and body (after the queued replies).
  void set_generate(int status, std::string body);
  // Replaces the standing and queued generate replies with the script's.
  void set_generate_script(GenerateScript script);
  // Answered in order, one per request, before the standing reply.
  void queue_generate(std::vector<GenerateReply> replies);
  // Delay before the standing reply (the slow script's delay).
  void set_generate_delay(std::chrono::milliseconds delay);
  // While held, generate requests wait unanswered until release_generate (or the end of the
  // stand-in); tests use it to keep a job running for as long as they need.
  void hold_generate();
  void release_generate();
  // The same across processes: a generate request that arrives while this file exists waits,
  // unanswered, until it is removed (or the end of the stand-in).
  void set_generate_hold_file(std::string path);
  // Waits until this many generate requests have arrived; false when the limit passed.
  bool wait_for_generate_requests(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(30)) const;
  // The generate requests that have arrived so far.
  std::size_t generate_requests() const;

  // While held, requests for these paths ("/api/show", "/api/tags", "/api/version") wait
  // unanswered until release_queries, the end of the stand-in, or the client's leave: a request
  // whose connection the client closes or resets while it is held is counted and gets no answer.
  void hold_queries(std::vector<std::string> paths);
  void release_queries();
  // Waits until this many requests for the path have arrived at its hold; false when the limit
  // passed.
  bool wait_for_held(std::string_view path, std::size_t count,
                     std::chrono::milliseconds limit = std::chrono::seconds(30)) const;
  // Waits until the clients of this many held requests for the path have left while they were held.
  bool wait_for_left_while_held(std::string_view path, std::size_t count,
                                std::chrono::milliseconds limit = std::chrono::seconds(30)) const;

  // Connections accepted so far; with keep-alive on, whole answers leave the connection open for
  // the next request (as the real runtime does).
  std::size_t accepted() const;
  void set_keep_alive(bool on);

  // The names of the pull requests received, in order.
  std::vector<std::string> pulled() const;
  std::vector<HttpRequest> requests() const;
  // The logged requests whose path is this one ("/api/generate"), in order.
  std::vector<HttpRequest> requests(std::string_view path) const;
  // The log as a JSON array of {"body","method","path"}.
  std::string requests_json() const;

 private:
  HttpReply handle(const HttpRequest& req);
  HttpReply pull(const HttpRequest& req);
  HttpReply generate(const HttpRequest& req);
  // Holds a request for a held path; false when its client left meanwhile.
  bool pass_query_hold(const HttpRequest& req);
  // Requests counted by path.
  using QueryCounts = std::map<std::string, std::size_t, std::less<>>;
  // Waits until `counts` holds at least `count` for the path; false when the limit passed.
  bool wait_for_query_count(const QueryCounts& counts, std::string_view path, std::size_t count,
                            std::chrono::milliseconds limit) const;

  mutable std::mutex mutex_;
  std::vector<std::string> tags_;
  int tags_status_ = 200;
  std::optional<std::string> tags_body_;
  bool follow_pulls_ = true;
  PullScript default_script_ = PullScript::ok;
  std::map<std::string, PullScript> scripts_;
  std::map<std::string, std::string> show_;
  int generate_status_ = 200;
  std::string generate_body_ = R"({"model":"","response":"ok","done":true})";
  bool generate_echo_ = false;
  std::chrono::milliseconds generate_delay_{0};
  std::chrono::milliseconds slow_delay_{3500};
  std::deque<GenerateReply> generate_queue_;
  bool generate_held_ = false;
  std::string generate_hold_file_;
  bool stopping_ = false;
  std::size_t generate_arrivals_ = 0;
  mutable std::condition_variable generate_cv_;
  std::vector<std::string> held_paths_;
  QueryCounts held_arrivals_;
  QueryCounts left_while_held_;
  mutable std::condition_variable query_cv_;
  std::vector<std::string> pulled_;
  std::unique_ptr<HttpServer> server_;  // last: stops before the rest goes
};

}  // namespace tf_fakes
