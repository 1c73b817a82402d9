#include "tf_fakes/scheduler.hpp"

#include <utility>

#include "tf/encoding.hpp"
#include "tf/json.hpp"
#include "tf_fakes/json_body.hpp"

namespace tf_fakes {
namespace {

// The raw job id segment of "/v1/jobs/{id}/heartbeat", or nothing for another path.
std::optional<std::string_view> heartbeat_segment(std::string_view path) {
  constexpr std::string_view prefix = "/v1/jobs/";
  constexpr std::string_view suffix = "/heartbeat";
  // The length check rejects paths where prefix and suffix overlap: "/v1/jobs/heartbeat" has 18
  // characters, fewer than 9 + 10.
  if (!path.starts_with(prefix) || !path.ends_with(suffix) || path.size() < prefix.size() + suffix.size()) {
    return std::nullopt;
  }
  // An empty id passes ("/v1/jobs//heartbeat" gives ""). An encoded slash (%2F) survives the '/'
  // check and is decoded only later.
  std::string_view id = path.substr(prefix.size(), path.size() - prefix.size() - suffix.size());
  if (id.find('/') != std::string_view::npos) return std::nullopt;
  return id;
}

}  // namespace

FakeScheduler::FakeScheduler(std::uint16_t port)
    : server_(
          std::make_unique<HttpServer>([this](const HttpRequest& req) { return handle(req); }, std::nullopt, port)) {}

FakeScheduler::~FakeScheduler() {
  // Opened before stop, so handlers waiting on held_ are let go rather than waiting out their
  // 60-second limit.
  held_.open();
  server_->stop();
}

std::string FakeScheduler::base_url() const { return server_->base_url(); }
std::uint16_t FakeScheduler::port() const { return server_->port(); }

void FakeScheduler::set_heartbeat_status(int status) {
  std::lock_guard lock(mutex_);
  heartbeat_status_ = status;
}

void FakeScheduler::set_heartbeat_delay(std::chrono::milliseconds delay) {
  std::lock_guard lock(mutex_);
  heartbeat_delay_ = delay;
}

std::vector<JobHeartbeat> FakeScheduler::heartbeats() const {
  std::lock_guard lock(mutex_);
  return heartbeats_;
}

std::vector<std::int64_t> FakeScheduler::counters_for(std::string_view job_id) const {
  std::lock_guard lock(mutex_);
  std::vector<std::int64_t> out;
  for (const auto& h : heartbeats_) {
    // A heartbeat without an integer counter shows as -1, so the result keeps one entry per
    // heartbeat.
    if (h.job_id == job_id) out.push_back(h.progress_counter.value_or(-1));
  }
  return out;
}

bool FakeScheduler::wait_for_heartbeats(std::string_view job_id, std::size_t count,
                                        std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  // Counts every recorded heartbeat for the job on each wakeup, including ones that arrived before
  // the call.
  return arrived_.wait_for(lock, limit, [&] {
    std::size_t n = 0;
    for (const auto& h : heartbeats_) n += h.job_id == job_id ? 1 : 0;
    return n >= count;
  });
}

std::string FakeScheduler::heartbeats_json() const {
  tf::json::Value out = tf::json::Value::array();
  // Builds from the copy that heartbeats() returns, so mutex_ is not held while the JSON is made.
  for (const auto& h : heartbeats()) {
    tf::json::Value counter = h.progress_counter ? tf::json::Value(*h.progress_counter) : tf::json::Value(nullptr);
    out.push_back({{"job_id", tf::utf8_lossy(h.job_id)}, {"progress_counter", counter}});
  }
  return tf::json::to_text(out);
}

std::vector<HttpRequest> FakeScheduler::requests() const { return server_->requests(); }

void FakeScheduler::hold_heartbeats() { held_.close(); }

void FakeScheduler::release_heartbeats() { held_.open(); }

HttpReply FakeScheduler::handle(const HttpRequest& req) {
  // Mesh routes are tried first, so a path they claim never reaches the heartbeat handling.
  if (auto reply = enrollment_.handle(req)) return *reply;
  if (auto reply = directory_.handle(req)) return *reply;
  const std::string path = req.path();
  if (req.method == "GET" && path == "/_standin/heartbeats") return HttpReply::json(200, heartbeats_json());
  if (auto segment = heartbeat_segment(path)) {
    if (req.method != "POST") return HttpReply::json(405, R"({"detail":"method not allowed"})");
    JobHeartbeat beat;
    beat.job_id = tf::percent_decode(*segment);
    beat.body = req.body;
    beat.received = std::chrono::steady_clock::now();
    if (const auto body = read_json_body(req)) {
      auto it = body->value.find("progress_counter");
      // A missing or non-integer counter, or a body that is not a JSON object, leaves
      // progress_counter empty; the raw body is kept either way.
      if (it != body->value.end() && it->is_number_integer()) beat.progress_counter = it->get<std::int64_t>();
    }
    HttpReply reply;
    {
      std::lock_guard lock(mutex_);
      heartbeats_.push_back(std::move(beat));
      // Status and delay are read under the same lock as the append, so the reply matches the
      // settings at the moment the heartbeat was recorded.
      reply =
          HttpReply::json(heartbeat_status_, heartbeat_status_ < 300 ? R"({"ok":true})" : R"({"detail":"refused"})");
      reply.delay = heartbeat_delay_;
    }
    arrived_.notify_all();
    // Notifying first lets tests see the heartbeat while its answer is still held. The timeout
    // result is ignored, so after 60 seconds the reply goes out anyway.
    held_.wait(std::chrono::seconds(60));
    return reply;
  }
  return HttpReply::json(404, R"({"detail":"Not Found"})");
}

}  // namespace tf_fakes
