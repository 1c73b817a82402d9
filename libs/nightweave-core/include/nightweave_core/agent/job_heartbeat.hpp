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
//
// The task is a timer on the agent's heartbeat runtime, not a thread of its own: the runtime's
// threads serve every job's timer and send the heartbeats that fall due.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "nightweave_core/agent/signals.hpp"
#include "nightweave_core/thread_start.hpp"

namespace nightweave_core::agent {

// How long a job's stop waits for its heartbeat task to end: past a heartbeat in flight (its 5-second
// limit), and within the agent's drain bound (8 seconds), so that the job's slot comes back even
// when the task never hears of the stop.
inline constexpr std::chrono::milliseconds kHeartbeatStopBound{6000};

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

// The task's body run on the calling thread; returns when it ends.
void job_heartbeat_loop(const HeartbeatTask& task);

// Fault points of a runtime's tasks, for tests.
struct HeartbeatFaults {
  // On the notifying thread, as the news of a stop or a kill is about to reach a task (under the
  // notifications' locks: it must not touch them): true loses the news, so the task never hears of
  // it, as when a wake-up is lost.
  std::function<bool()> lose_news;
  // On the runtime's thread, each time a task has armed its wait for the interval (outside the
  // task's own locks): a test may hold the task there.
  std::function<void()> wait_armed;
};

// The event loop the job heartbeats of one agent run on. Its threads start as heartbeats need
// them, up to `max_threads` (one per job that may be in flight, so that one job's slow heartbeat
// never holds up another's), and then wait for later jobs. Every JobHeartbeat on it holds it.
// A thread that cannot start (at the thread limit, or for want of memory for it or its handle) is
// not waited for: while the runtime has a thread, a new task shares it; while it has none, a job's
// heartbeat sends nothing and ends at once (the job runs without heartbeats), and the next job tries
// again. A thread's handle has its room before the thread starts, so a started thread is always kept.
class HeartbeatRuntime {
 public:
  // `start_thread`: how its threads start (by default, std::thread); `faults`: for tests.
  explicit HeartbeatRuntime(std::size_t max_threads, ThreadStarter start_thread = {}, HeartbeatFaults faults = {});
  ~HeartbeatRuntime();  // joins its threads once the last task on it has ended
  HeartbeatRuntime(const HeartbeatRuntime&) = delete;
  HeartbeatRuntime& operator=(const HeartbeatRuntime&) = delete;

  // Threads started so far.
  std::size_t threads() const;

 private:
  friend class JobHeartbeat;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// One job's heartbeat task. stop() (and the destructor) sends the stop signal and waits until
// the task has ended, a heartbeat in flight included, for kHeartbeatStopBound at most (then it
// says so and goes on). A handler of the task that fails ends the task, with a line.
class JobHeartbeat {
 public:
  // On the agent's heartbeat runtime.
  JobHeartbeat(HeartbeatTask task, std::shared_ptr<HeartbeatRuntime> runtime);
  // On a runtime of its own with one thread, for a task that has no agent around it.
  explicit JobHeartbeat(HeartbeatTask task);
  ~JobHeartbeat();
  JobHeartbeat(const JobHeartbeat&) = delete;
  JobHeartbeat& operator=(const JobHeartbeat&) = delete;

  void stop();
  std::uint32_t progress() const { return progress_->value(); }

 private:
  struct Ending;
  std::shared_ptr<ProgressCounter> progress_;
  std::shared_ptr<Notify> stop_;
  std::shared_ptr<HeartbeatRuntime> runtime_;  // outlives the task
  std::shared_ptr<Ending> ending_;
};

}  // namespace nightweave_core::agent
