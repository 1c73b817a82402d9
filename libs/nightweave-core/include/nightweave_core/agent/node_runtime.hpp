#pragma once
// The node's shared runtime record: credit, installed models, the hash that chains receipts, and
// the counters of the health reply. Every field has a mutex of its own; only snapshot holds more
// than one, always in the order last_job_at, inflight, receipts_written, models. Nothing here is
// persisted: every counter starts from zero at each launch.

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "nightweave_core/credit.hpp"

namespace nightweave_core::agent {

struct NodeRuntimeSnapshot {
  double uptime_seconds = 0;
  std::vector<std::string> models;
  std::optional<std::string> last_job_at;
  std::optional<double> last_job_age_seconds;
  std::int32_t inflight_count = 0;
  std::uint32_t receipts_written = 0;
  std::uint64_t total_cents = 0;
  std::uint64_t today_cents = 0;
  std::uint64_t today_tokens = 0;
  std::uint32_t today_jobs = 0;
};

class NodeRuntime {
 public:
  using WallClock = std::function<std::chrono::system_clock::time_point()>;

  // The empty record, started now. Tests may give the wall clock used for dates and times.
  NodeRuntime();
  explicit NodeRuntime(WallClock wall_clock);
  NodeRuntime(const NodeRuntime&) = delete;
  NodeRuntime& operator=(const NodeRuntime&) = delete;

  void set_models(std::vector<std::string> models);
  // Books one receipt; a negative cost or token count adds nothing but the job still counts. What it
  // must allocate is made before anything changes: a shortage of memory books nothing.
  void record_receipt(std::int32_t cost_cents, std::int32_t output_tokens);
  // The run request's parent hash when it names one (even empty), else the last receipt's hash.
  std::string take_parent_hash(const std::optional<std::string>& requested) const;
  NodeRuntimeSnapshot snapshot() const;

  // What the run handler and the executor do directly, each under the field's own mutex.
  void job_started();   // inflight += 1, last_job_started = now
  void job_finished();  // inflight = max(inflight - 1, 0)
  void set_last_receipt_hash(std::string hash);

 private:
  using Instant = std::chrono::steady_clock::time_point;
  WallClock wall_clock_;
  const Instant started_;

  mutable std::mutex ledger_mutex_;
  credit::CreditLedger ledger_;
  mutable std::mutex last_job_at_mutex_;
  std::optional<std::string> last_job_at_;
  mutable std::mutex models_mutex_;
  std::vector<std::string> models_;
  mutable std::mutex last_receipt_hash_mutex_;
  std::string last_receipt_hash_;
  mutable std::mutex last_job_started_mutex_;
  std::optional<Instant> last_job_started_;
  mutable std::mutex receipts_written_mutex_;
  std::uint32_t receipts_written_ = 0;
  mutable std::mutex inflight_mutex_;
  std::int32_t inflight_ = 0;
};

}  // namespace nightweave_core::agent
