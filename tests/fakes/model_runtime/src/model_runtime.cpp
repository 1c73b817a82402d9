/*
 * Serves a test double of a local model runtime over HTTP, routing every request through handle.
 * Before routing, requests to held query paths wait at a polled hold, and generate requests wait
 * at an in-process hold and at an optional hold file. Tag listings, pull scripts, show bodies and
 * generate replies all live behind one mutex, as do the arrival counts that condition variables
 * use to wake test threads waiting on them. A pull answers chunked NDJSON built from fixed line
 * shapes, and only a successful pull can add its model to the tag listing. The destructor releases
 * every hold before stopping the server.
 */
#include "tf_fakes/model_runtime.hpp"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <utility>

#include <fmt/format.h>

#include "tf/encoding.hpp"
#include "tf/json.hpp"
#include "tf_fakes/json_body.hpp"

namespace tf_fakes {
namespace {

// The name's hash as 16 hex digits, repeated four times to reach the 64 digits of a sha256 digest;
// equal names give equal layers within one run.
std::string layer_for(std::string_view model) {
  const auto h = std::hash<std::string_view>{}(model);
  std::string hex = fmt::format("{:016x}", h);
  return hex + hex + hex + hex;  // 64 hex digits
}

std::string json_quoted(std::string_view s) {
  std::string out;
  tf::json::append_string_literal(out, s);
  return out;
}

std::string status_line(std::string_view status) { return fmt::format("{{\"status\":{}}}\n", json_quoted(status)); }

// The status names the layer by its first 12 hex digits; with completed 500 the line ends in
// ,"completed":500}.
std::string layer_line(std::string_view model, std::optional<int> completed) {
  const std::string layer = layer_for(model);
  std::string line =
      fmt::format(R"({{"status":"pulling {}","digest":"sha256:{}","total":2000)", layer.substr(0, 12), layer);
  if (completed) line += fmt::format(R"(,"completed":{})", *completed);
  return line + "}\n";
}

// Eight lines: manifest, the layer with no progress and then at 500, 1000 and 2000 of 2000, and
// three closing statuses.
std::vector<std::string> success_parts(std::string_view model) {
  return {status_line("pulling manifest"), layer_line(model, std::nullopt), layer_line(model, 500),
          layer_line(model, 1000),         layer_line(model, 2000),         status_line("verifying sha256 digest"),
          status_line("writing manifest"), status_line("success")};
}

// Each part is sent as its own chunk, 2 ms apart, so clients see the lines arrive as a stream.
HttpReply ndjson(std::vector<std::string> parts) {
  HttpReply r;
  r.status = 200;
  r.headers = {{"Content-Type", "application/x-ndjson"}};
  r.parts = std::move(parts);
  r.chunked = true;
  r.part_delay = std::chrono::milliseconds(2);
  return r;
}

}  // namespace

std::optional<PullScript> pull_script_from_name(std::string_view name) {
  if (name == "ok") return PullScript::ok;
  if (name == "404") return PullScript::status404;
  if (name == "500") return PullScript::status500;
  if (name == "error-line") return PullScript::error_line;
  if (name == "garbage") return PullScript::garbage;
  if (name == "truncated") return PullScript::truncated;
  if (name == "stall") return PullScript::stall;
  return std::nullopt;
}

std::optional<GenerateScript> generate_script_from_name(std::string_view name) {
  if (name == "ok") return GenerateScript::ok;
  if (name == "echo") return GenerateScript::echo;
  if (name == "503-503-200") return GenerateScript::flaky;
  if (name == "404") return GenerateScript::status404;
  if (name == "no-response") return GenerateScript::no_response;
  if (name == "slow") return GenerateScript::slow;
  return std::nullopt;
}

FakeModelRuntime::FakeModelRuntime(std::uint16_t port)
    : server_(
          std::make_unique<HttpServer>([this](const HttpRequest& req) { return handle(req); }, std::nullopt, port)) {}

// stopping_ is set and both holds are woken before the server stops, so requests waiting at a hold
// return rather than waiting on.
FakeModelRuntime::~FakeModelRuntime() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  release_generate();
  query_cv_.notify_all();
  server_->stop();
}

std::string FakeModelRuntime::base_url() const { return server_->base_url(); }
std::uint16_t FakeModelRuntime::port() const { return server_->port(); }

void FakeModelRuntime::set_tags(std::vector<std::string> tags) {
  std::lock_guard lock(mutex_);
  tags_ = std::move(tags);
}

std::vector<std::string> FakeModelRuntime::tags() const {
  std::lock_guard lock(mutex_);
  return tags_;
}

void FakeModelRuntime::set_tags_status(int status) {
  std::lock_guard lock(mutex_);
  tags_status_ = status;
}

void FakeModelRuntime::set_tags_body(std::optional<std::string> raw) {
  std::lock_guard lock(mutex_);
  tags_body_ = std::move(raw);
}

void FakeModelRuntime::set_tags_follow_pulls(bool follow) {
  std::lock_guard lock(mutex_);
  follow_pulls_ = follow;
}

void FakeModelRuntime::set_pull_script(PullScript script) {
  std::lock_guard lock(mutex_);
  default_script_ = script;
}

void FakeModelRuntime::set_pull_script(const std::string& model, PullScript script) {
  std::lock_guard lock(mutex_);
  scripts_[model] = script;
}

void FakeModelRuntime::set_show(const std::string& model, std::string body) {
  std::lock_guard lock(mutex_);
  show_[model] = std::move(body);
}

void FakeModelRuntime::set_generate(int status, std::string body) {
  std::lock_guard lock(mutex_);
  generate_status_ = status;
  generate_body_ = std::move(body);
  generate_echo_ = false;
}

// Resets queue, status, body, echo and delay first, so a script never combines with an earlier
// one; flaky, for example, queues two 503 replies ahead of the standing ok reply.
void FakeModelRuntime::set_generate_script(GenerateScript script) {
  static constexpr std::string_view ok_body = R"({"model":"","response":"ok","done":true})";
  std::lock_guard lock(mutex_);
  generate_queue_.clear();
  generate_status_ = 200;
  generate_body_ = std::string(ok_body);
  generate_echo_ = false;
  generate_delay_ = std::chrono::milliseconds(0);
  switch (script) {
    case GenerateScript::ok: break;
    case GenerateScript::echo: generate_echo_ = true; break;
    case GenerateScript::flaky:
      for (int i = 0; i < 2; ++i) generate_queue_.push_back({503, R"({"error":"server busy"})", {}});
      break;
    case GenerateScript::status404:
      generate_status_ = 404;
      generate_body_ = R"({"error":"model not found"})";
      break;
    case GenerateScript::no_response: generate_body_ = R"({"done":true})"; break;
    case GenerateScript::slow: generate_delay_ = slow_delay_; break;
  }
}

void FakeModelRuntime::queue_generate(std::vector<GenerateReply> replies) {
  std::lock_guard lock(mutex_);
  for (auto& r : replies) generate_queue_.push_back(std::move(r));
}

// Sets both delays: the standing reply is delayed at once, and a later slow script reuses this
// value; any other script sets the standing delay back to 0.
void FakeModelRuntime::set_generate_delay(std::chrono::milliseconds delay) {
  std::lock_guard lock(mutex_);
  slow_delay_ = delay;
  generate_delay_ = delay;
}

std::vector<std::string> FakeModelRuntime::pulled() const {
  std::lock_guard lock(mutex_);
  return pulled_;
}

std::vector<HttpRequest> FakeModelRuntime::requests() const { return server_->requests(); }

std::size_t FakeModelRuntime::accepted() const { return server_->accepted(); }

void FakeModelRuntime::set_keep_alive(bool on) { server_->set_keep_alive(on); }

std::vector<HttpRequest> FakeModelRuntime::requests(std::string_view path) const {
  std::vector<HttpRequest> out;
  for (auto& r : server_->requests()) {
    if (r.path() == path) out.push_back(std::move(r));
  }
  return out;
}

// Bodies go through utf8_lossy so that bytes that are not UTF-8 still give valid JSON text.
std::string FakeModelRuntime::requests_json() const {
  tf::json::Value log = tf::json::Value::array();
  for (const auto& r : server_->requests()) {
    log.push_back({{"method", r.method}, {"path", r.path()}, {"body", tf::utf8_lossy(r.body)}});
  }
  return tf::json::to_text(log);
}

void FakeModelRuntime::hold_generate() {
  std::lock_guard lock(mutex_);
  generate_held_ = true;
}

void FakeModelRuntime::release_generate() {
  {
    std::lock_guard lock(mutex_);
    generate_held_ = false;
  }
  generate_cv_.notify_all();
}

void FakeModelRuntime::set_generate_hold_file(std::string path) {
  std::lock_guard lock(mutex_);
  generate_hold_file_ = std::move(path);
}

// The predicate is checked under the mutex, so arrivals counted before this call already satisfy
// it; false means the limit passed short of count.
bool FakeModelRuntime::wait_for_generate_requests(std::size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  return generate_cv_.wait_for(lock, limit, [&] { return generate_arrivals_ >= count; });
}

std::size_t FakeModelRuntime::generate_requests() const {
  std::lock_guard lock(mutex_);
  return generate_arrivals_;
}

void FakeModelRuntime::hold_queries(std::vector<std::string> paths) {
  std::lock_guard lock(mutex_);
  held_paths_ = std::move(paths);
}

void FakeModelRuntime::release_queries() {
  {
    std::lock_guard lock(mutex_);
    held_paths_.clear();
  }
  query_cv_.notify_all();
}

bool FakeModelRuntime::wait_for_held(std::string_view path, std::size_t count, std::chrono::milliseconds limit) const {
  return wait_for_query_count(held_arrivals_, path, count, limit);
}

bool FakeModelRuntime::wait_for_left_while_held(std::string_view path, std::size_t count,
                                                std::chrono::milliseconds limit) const {
  return wait_for_query_count(left_while_held_, path, count, limit);
}

// Both maps are guarded by mutex_, and query_cv_ is notified whenever either one grows.
bool FakeModelRuntime::wait_for_query_count(const QueryCounts& counts, std::string_view path, std::size_t count,
                                            std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  return query_cv_.wait_for(lock, limit, [&] {
    auto it = counts.find(path);
    return it != counts.end() && it->second >= count;
  });
}

// held() reads held_paths_ and is only called once the lock below is held.
bool FakeModelRuntime::pass_query_hold(const HttpRequest& req) {
  const std::string path = req.path();
  const auto held = [&] { return std::find(held_paths_.begin(), held_paths_.end(), path) != held_paths_.end(); };
  std::unique_lock lock(mutex_);
  if (!held()) return true;
  // Counted before waiting, so wait_for_held sees requests that are still held.
  ++held_arrivals_[path];
  query_cv_.notify_all();
  // The client's connection is looked at every 10 ms while the request is held.
  while (held() && !stopping_) {
    // A departure is not signalled through the condition variable, so it is polled on each 10 ms
    // wakeup; release or stopping ends the loop and lets the request through.
    if (req.client_gone && req.client_gone()) {
      ++left_while_held_[path];
      query_cv_.notify_all();
      return false;
    }
    query_cv_.wait_for(lock, std::chrono::milliseconds(10));
  }
  return true;
}

HttpReply FakeModelRuntime::generate(const HttpRequest& req) {
  std::unique_lock lock(mutex_);
  // Counted before either hold, so wait_for_generate_requests also sees requests that are still
  // waiting.
  ++generate_arrivals_;
  generate_cv_.notify_all();
  generate_cv_.wait(lock, [&] { return !generate_held_; });
  // Another process holds this one through a file: looked at again every 20 ms until it is gone.
  while (!stopping_ && !generate_hold_file_.empty() && std::filesystem::exists(generate_hold_file_)) {
    // wait_for releases the mutex during each 20 ms wait, so other requests and setters keep
    // working while this one polls the file.
    generate_cv_.wait_for(lock, std::chrono::milliseconds(20));
  }
  // Queued replies go out first and carry their own delay; they are never echoed.
  if (!generate_queue_.empty()) {
    GenerateReply next = std::move(generate_queue_.front());
    generate_queue_.pop_front();
    HttpReply r = HttpReply::json(next.status, std::move(next.body));
    r.delay = next.delay;
    return r;
  }
  HttpReply r = HttpReply::json(generate_status_, generate_body_);
  r.delay = generate_delay_;
  // Echo applies only to a standing 200; e.g. the prompt "  hello  world\n" gives response equal
  // to the prompt and eval_count 2.
  if (generate_echo_ && generate_status_ == 200) {
    const auto body = read_json_body(req);
    const std::string prompt = body ? body->string_member({"prompt"}) : std::string();
    std::size_t words = 0;
    bool in_word = false;
    for (char c : prompt) {
      const bool blank = c == ' ' || c == '\t' || c == '\n' || c == '\r';
      if (!blank && !in_word) ++words;
      in_word = !blank;
    }
    tf::json::Value answer = {{"model", ""}, {"response", prompt}, {"done", true}, {"eval_count", words}};
    r.body = tf::json::to_text(answer);
  }
  return r;
}

HttpReply FakeModelRuntime::handle(const HttpRequest& req) {
  const std::string path = req.path();
  // Generate requests skip the query hold; a query whose client left while held gets a reply
  // marked drop.
  if (path != "/api/generate" && !pass_query_hold(req)) {
    HttpReply gone;
    gone.drop = true;
    return gone;
  }
  if (req.method == "GET" && path == "/api/version") return HttpReply::json(200, R"({"version":"0.0.0-standin"})");
  if (req.method == "GET" && path == "/api/tags") {
    std::lock_guard lock(mutex_);
    // A non-200 tags status takes precedence over a set raw body.
    if (tags_status_ != 200) return HttpReply::json(tags_status_, R"({"error":"tags unavailable"})");
    if (tags_body_) return HttpReply::json(200, *tags_body_);
    std::string body = R"({"models":[)";
    for (std::size_t i = 0; i < tags_.size(); ++i) {
      if (i > 0) body += ",";
      // Tags ["a","b:1"] give
      // {"models":[{"name":"a","model":"a","size":1000},{"name":"b:1","model":"b:1","size":1000}]}.
      body += fmt::format(R"({{"name":{},"model":{},"size":1000}})", json_quoted(tags_[i]), json_quoted(tags_[i]));
    }
    return HttpReply::json(200, body + "]}");
  }
  if (req.method == "POST" && path == "/api/pull") return pull(req);
  if (req.method == "GET" && path == "/_standin/requests") return HttpReply::json(200, requests_json());
  if (req.method == "POST" && path == "/api/show") {
    const auto body = read_json_body(req);
    // An unreadable body looks up the empty name, which finds a reply only if one was set for "".
    const std::string name = body ? body->string_member({"model", "name"}) : std::string();
    std::lock_guard lock(mutex_);
    auto it = show_.find(name);
    if (it == show_.end())
      return HttpReply::json(404, fmt::format(R"({{"error":"model {} not found"}})", json_quoted(name)));
    return HttpReply::json(200, it->second);
  }
  if (req.method == "POST" && path == "/api/generate") return generate(req);
  return HttpReply::json(404, "404 page not found");
}

HttpReply FakeModelRuntime::pull(const HttpRequest& req) {
  const auto body = read_json_body(req);
  const std::string name = body ? body->string_member({"name", "model"}) : std::string();
  PullScript script;
  {
    std::lock_guard lock(mutex_);
    // The name is recorded for every pull, whatever script answers it.
    pulled_.push_back(name);
    auto it = scripts_.find(name);
    // A model's own script takes precedence over the default.
    script = it == scripts_.end() ? default_script_ : it->second;
  }
  switch (script) {
    case PullScript::status404:
      return HttpReply::json(404, fmt::format(R"({{"error":{}}})", json_quoted(kPullErrorText)));
    case PullScript::status500: return HttpReply::json(500, R"({"error":"internal error"})");
    case PullScript::error_line:
      return ndjson({status_line("pulling manifest"), fmt::format("{{\"error\":{}}}\n", json_quoted(kPullErrorText))});
    // After the insertions the order is manifest, the non-JSON line, the layer lines at none and
    // 500, the 1500 line split across two chunks, the cut-off {"status":, then 1000, 2000 and the
    // three closing statuses.
    case PullScript::garbage: {
      auto parts = success_parts(name);
      const std::string split = layer_line(name, 1500);
      parts.insert(parts.begin() + 1, "this is not json\n");
      parts.insert(parts.begin() + 4, split.substr(0, 20));
      parts.insert(parts.begin() + 5, split.substr(20));
      parts.insert(parts.begin() + 6, "{\"status\":\n");
      return ndjson(std::move(parts));
    }
    case PullScript::truncated: {
      auto r = ndjson({status_line("pulling manifest"), layer_line(name, 500)});
      r.truncate = true;
      return r;
    }
    case PullScript::stall: {
      auto r = ndjson({status_line("pulling manifest"), layer_line(name, 500)});
      r.hold_after_parts = std::chrono::hours(1);
      return r;
    }
    case PullScript::ok: break;
  }
  {
    std::lock_guard lock(mutex_);
    if (follow_pulls_) {
      // A name with no colon is listed with ":latest", so "m" becomes "m:latest"; a tag already
      // listed is not added twice.
      const std::string tag = name.find(':') == std::string::npos ? name + ":latest" : name;
      bool have = false;
      for (const auto& t : tags_) have = have || t == tag;
      if (!have) tags_.push_back(tag);
    }
  }
  return ndjson(success_parts(name));
}

}  // namespace tf_fakes
