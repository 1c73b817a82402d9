/*
 * Keeps a node's running counters (models served, jobs in flight, receipts written, the last job's
 * times, the last receipt hash and a cost ledger), each behind its own mutex so a writer locks
 * only what it changes. Jobs call job_started and job_finished around their work and
 * record_receipt once a receipt is made, while snapshot copies everything out for health replies.
 * Wall time comes from an injectable clock, the system clock by default, while ages and uptime use
 * the steady clock so wall-clock jumps do not bend them.
 */
#include "nightweave_core/agent/node_runtime.hpp"

#include <algorithm>

#include "tf/time.hpp"

namespace nightweave_core::agent {
namespace {

// Seconds elapsed as a double, e.g. 1500 ms since t gives 1.5.
double seconds_since(std::chrono::steady_clock::time_point t) {
  auto elapsed = std::chrono::steady_clock::now() - t;
  return std::chrono::duration<double>(elapsed).count();
}

}  // namespace

NodeRuntime::NodeRuntime() : NodeRuntime([] { return std::chrono::system_clock::now(); }) {}

NodeRuntime::NodeRuntime(WallClock wall_clock)
    : wall_clock_(std::move(wall_clock)), started_(std::chrono::steady_clock::now()) {}

void NodeRuntime::set_models(std::vector<std::string> models) {
  std::lock_guard lock(models_mutex_);
  models_ = std::move(models);
}

void NodeRuntime::record_receipt(std::int32_t cost_cents, std::int32_t output_tokens) {
  auto now = wall_clock_();
  // Made before anything changes: a receipt whose time cannot be written for want of memory is
  // not half recorded.
  std::string at = tf::rfc3339_utc_millis(now);
  {
    std::lock_guard lock(receipts_written_mutex_);
    receipts_written_ += 1;
  }
  {
    std::lock_guard lock(last_job_at_mutex_);
    last_job_at_ = std::move(at);
  }
  std::lock_guard lock(ledger_mutex_);
  // ensure_day is given the receipt's own wall time before any today_* counter grows, so the
  // receipt is counted against that day.
  ledger_.ensure_day(now);
  // Negative inputs are clamped to zero before the unsigned cast, so -5 cents adds 0 rather than
  // wrapping to a huge value.
  auto cents = static_cast<std::uint64_t>(std::max<std::int32_t>(cost_cents, 0));
  ledger_.total_cents += cents;
  ledger_.today_cents += cents;
  ledger_.today_jobs += 1;
  ledger_.today_tokens += static_cast<std::uint64_t>(std::max<std::int32_t>(output_tokens, 0));
}

std::string NodeRuntime::take_parent_hash(const std::optional<std::string>& requested) const {
  // An explicit parent hash wins, even an empty one; only when none is given is the stored last
  // receipt hash used.
  if (requested) return *requested;
  std::lock_guard lock(last_receipt_hash_mutex_);
  return last_receipt_hash_;
}

NodeRuntimeSnapshot NodeRuntime::snapshot() const {
  NodeRuntimeSnapshot s;
  {
    std::lock_guard lock(last_job_started_mutex_);
    if (last_job_started_) s.last_job_age_seconds = seconds_since(*last_job_started_);
  }
  {
    std::lock_guard lock(ledger_mutex_);
    s.total_cents = ledger_.total_cents;
    s.today_cents = ledger_.today_cents;
    s.today_tokens = ledger_.today_tokens;
    s.today_jobs = ledger_.today_jobs;
  }
  s.uptime_seconds = seconds_since(started_);
  // Held together, taken in this order and released in reverse.
  std::unique_lock a(last_job_at_mutex_);
  std::unique_lock b(inflight_mutex_);
  std::unique_lock c(receipts_written_mutex_);
  std::unique_lock d(models_mutex_);
  s.last_job_at = last_job_at_;
  s.inflight_count = inflight_;
  s.receipts_written = receipts_written_;
  s.models = models_;
  return s;
}

void NodeRuntime::job_started() {
  {
    std::lock_guard lock(inflight_mutex_);
    inflight_ += 1;
  }
  std::lock_guard lock(last_job_started_mutex_);
  last_job_started_ = std::chrono::steady_clock::now();
}

void NodeRuntime::job_finished() {
  std::lock_guard lock(inflight_mutex_);
  // Clamped at zero, so a job_finished with no matching job_started cannot drive the count
  // negative.
  inflight_ = std::max(inflight_ - 1, 0);
}

void NodeRuntime::set_last_receipt_hash(std::string hash) {
  std::lock_guard lock(last_receipt_hash_mutex_);
  last_receipt_hash_ = std::move(hash);
}

}  // namespace nightweave_core::agent
