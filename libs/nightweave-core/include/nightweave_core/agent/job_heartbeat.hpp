#pragma once
// The job heartbeat: while a job's model runs, the node tells the scheduler every interval that
// the job is alive, with a counter that starts at 1. POST {"progress_counter": n} to
// "{scheduler}/v1/jobs/{job_id}/heartbeat", the job id percent-encoded as one path segment.
//
// The task waits for the first of: the job's stop signal (stored, so a stop sent while a
// heartbeat is in flight is seen at the next wait), the agent's kill signal (not stored: one sent
// while a heartbeat is in flight is missed), or the interval. After the interval it reads the
// backend flag: off ends the task, on sends the next heartbeat with a 5-second limit and waits
// for its answer, whatever it is. The interval restarts after each answer.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "nightweave_core/agent/signals.hpp"

namespace nightweave_core::agent {

// "{base without trailing slashes}/v1/jobs/{job id as a path segment}/heartbeat".
std::string job_heartbeat_url(std::string_view scheduler_url, std::string_view job_id);

class ProgressCounter {
 public:
  // Adds 1 and returns the new value.
  std::uint32_t advance() {
    std::lock_guard lock(mutex_);
    return ++value_;
  }
  std::uint32_t value() const {
    std::lock_guard lock(mutex_);
    return value_;
  }

 private:
  mutable std::mutex mutex_;
  std::uint32_t value_ = 0;
};

struct HeartbeatTask {
  std::optional<std::string> scheduler_url;  // none: no heartbeat is sent
  std::string job_id;
  // Seconds between heartbeats; a value that is negative or not finite sends none.
  double interval_secs = 1.0;
  std::shared_ptr<BackendFlag> backend_ok;
  std::shared_ptr<Notify> kill;
  std::shared_ptr<ProgressCounter> progress;
  std::shared_ptr<Notify> stop;
};

// The task's body; returns when it ends.
void job_heartbeat_loop(const HeartbeatTask& task);

// One job's heartbeat task on a thread of its own. stop() (and the destructor) sends the stop
// signal and waits until the task has ended, a heartbeat in flight included.
class JobHeartbeat {
 public:
  explicit JobHeartbeat(HeartbeatTask task);
  ~JobHeartbeat();
  JobHeartbeat(const JobHeartbeat&) = delete;
  JobHeartbeat& operator=(const JobHeartbeat&) = delete;

  void stop();
  std::uint32_t progress() const { return progress_->value(); }

 private:
  std::shared_ptr<ProgressCounter> progress_;
  std::shared_ptr<Notify> stop_;
  std::thread thread_;
};

}  // namespace nightweave_core::agent
