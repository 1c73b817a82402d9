#include "nightweave_core/agent/job_heartbeat.hpp"

#include <chrono>
#include <cmath>
#include <system_error>

#include <fmt/format.h>

#include "nightweave_core/model_manager/download.hpp"
#include "tf/diag.hpp"
#include "tf/encoding.hpp"
#include "tf/http.hpp"

namespace nightweave_core::agent {
namespace {

constexpr std::chrono::seconds kHeartbeatTimeout{5};
// Longer intervals are waited in this many seconds at most; a heartbeat a day apart is as good
// as none, and the bound keeps the deadline arithmetic finite.
constexpr double kMaxIntervalSecs = 86400.0;

}  // namespace

std::string job_heartbeat_url(std::string_view scheduler_url, std::string_view job_id) {
  return model_manager::download::runtime_url(scheduler_url, "/v1/jobs/" + tf::percent_encode(job_id) + "/heartbeat");
}

void job_heartbeat_loop(const HeartbeatTask& task) {
  if (!task.scheduler_url || !task.stop || !task.progress) return;
  if (!std::isfinite(task.interval_secs) || task.interval_secs < 0) return;
  const auto interval = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(std::min(task.interval_secs, kMaxIntervalSecs)));
  tf::http::Request beat;
  beat.method = "POST";
  beat.url = job_heartbeat_url(*task.scheduler_url, task.job_id);
  beat.headers = {{"content-type", "application/json"}};
  beat.timeout = kHeartbeatTimeout;
  beat.max_body_bytes = 64 * 1024;

  for (;;) {
    const bool woken = task.kill ? Notify::wait_any({task.stop.get(), task.kill.get()}, interval).has_value()
                                 : Notify::wait_any({task.stop.get()}, interval).has_value();
    if (woken) return;
    if (task.backend_ok && !task.backend_ok->get()) return;
    const std::uint32_t n = task.progress->advance();
    beat.body = fmt::format(R"({{"progress_counter":{}}})", n);
    (void)tf::http::send(beat);  // the answer, or its failure, changes nothing
  }
}

JobHeartbeat::JobHeartbeat(HeartbeatTask task)
    : progress_(task.progress ? task.progress : std::make_shared<ProgressCounter>()),
      stop_(task.stop ? task.stop : std::make_shared<Notify>()) {
  task.progress = progress_;
  task.stop = stop_;
  try {
    thread_ = std::thread([task = std::move(task)] { job_heartbeat_loop(task); });
  } catch (const std::system_error& e) {
    // The job runs on without heartbeats; the scheduler may then give up on it.
    tf::diag::log("job heartbeat not started: {}", e.what());
  }
}

JobHeartbeat::~JobHeartbeat() { stop(); }

void JobHeartbeat::stop() {
  if (!thread_.joinable()) return;
  stop_->notify_one();
  thread_.join();
}

}  // namespace nightweave_core::agent
