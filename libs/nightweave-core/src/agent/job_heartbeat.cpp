#include "nightweave_core/agent/job_heartbeat.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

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

namespace asio = boost::asio;

// One heartbeat task on an event loop: a chain of handlers, one at a time on the loop's threads
// (the first posted, each later one the completion of the timer's one wait); the heartbeat request
// itself is sent from a handler. The task has no strand, as nothing else of it is ever queued on
// the loop, and its timer is built on the loop's own executor, so that arming, completing or
// cancelling a wait asks the heap for nothing that a noexcept path of the loop would need.
//
// The news of a stop or a kill comes on the notifying thread: it cancels the armed wait, whose
// handler (allocated when the wait was armed) then ends the task. Telling the task of a stop thus
// never needs memory.
class HeartbeatRun : public std::enable_shared_from_this<HeartbeatRun> {
 public:
  using Executor = asio::io_context::executor_type;

  // `on_end` never throws; `failed` (the runtime's line, which outlives every task on it) says
  // when a handler of the task failed; `faults` (the runtime's, which outlive every task on it)
  // are the tests' fault points.
  HeartbeatRun(const Executor& executor, HeartbeatTask task, std::function<void()> on_end,
               tf::diag::Throttle* failed = nullptr, const HeartbeatFaults* faults = nullptr)
      : timer_(executor), task_(std::move(task)), on_end_(std::move(on_end)), failed_(failed), faults_(faults) {}

  // A task that began and is dropped unended (its handler lost in the loop, or the loop torn down)
  // still tells its job.
  ~HeartbeatRun() {
    if (begun_) finish();
  }

  HeartbeatRun(const HeartbeatRun&) = delete;
  HeartbeatRun& operator=(const HeartbeatRun&) = delete;

  // Begins the task on the loop. A failure to hand it there (no memory for the handler) ends the
  // task, with a line, rather than reaching the caller.
  void start() noexcept {
    begun_ = true;
    guarded([&] {
      asio::post(timer_.get_executor(), [self = shared_from_this()] { self->guarded([&] { self->begin(); }); });
    });
  }

 private:
  // A handler's body: what it throws (a heartbeat that could not get memory, say) ends the task,
  // with a line, so that the job it serves is told; the loop's thread serves on.
  template <class Body>
  void guarded(Body&& body) noexcept {
    try {
      body();
    } catch (const std::exception& e) {
      if (failed_ != nullptr) failed_->log("job heartbeat failed ({}); the job runs on without heartbeats", e.what());
      fail();
    } catch (...) {
      if (failed_ != nullptr)
        failed_->log("job heartbeat failed (an unknown failure); the job runs on without heartbeats");
      fail();
    }
  }

  void fail() noexcept {
    if (ended_) return;
    cancel_wait();  // a wait left armed ends by itself; the task has ended either way
    finish();
  }

  void begin() {
    if (!task_.scheduler_url || !task_.stop || !task_.progress) return finish();
    if (!std::isfinite(task_.interval_secs) || task_.interval_secs < 0) return finish();
    interval_ = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(std::min(task_.interval_secs, kMaxIntervalSecs)));
    beat_.method = "POST";
    beat_.url = job_heartbeat_url(*task_.scheduler_url, task_.job_id);
    beat_.headers = {{"content-type", "application/json"}};
    beat_.timeout = kHeartbeatTimeout;
    beat_.max_body_bytes = 64 * 1024;
    wait();
  }

  // A fresh wait for the first of the stop signal, the kill signal and the interval.
  void wait() {
    subscription_.reset();
    // Runs on the notifying thread under the notifications' locks; the subscription is left (under
    // the same locks) before the task is gone, so `this` outlives every call.
    auto on_fire = [this](std::size_t) noexcept { signalled(); };
    if (task_.kill) {
      subscription_ = std::make_unique<Notify::Subscription>(
          std::initializer_list<Notify*>{task_.stop.get(), task_.kill.get()}, on_fire);
    } else {
      subscription_ = std::make_unique<Notify::Subscription>(std::initializer_list<Notify*>{task_.stop.get()}, on_fire);
    }
    if (subscription_->fired()) return finish();  // a stop stored while the last heartbeat was out
    bool armed = false;
    {
      std::lock_guard lock(timer_mutex_);
      if (!signalled_) {
        timer_.expires_after(interval_);
        timer_.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
          self->guarded([&] { self->tick(ec); });
        });
        armed = true;
      }
    }
    if (!armed) return finish();  // signalled since the subscription began
    if (faults_ != nullptr && faults_->wait_armed) faults_->wait_armed();
  }

  // The stop or the kill: the armed wait (if any) is cancelled, and its handler ends the task.
  // (A wait armed after the flag is set never begins: wait() looks at the flag as it arms.)
  void signalled() noexcept {
    if (faults_ != nullptr && faults_->lose_news && faults_->lose_news()) return;  // a test's lost wake-up
    {
      std::lock_guard lock(timer_mutex_);
      signalled_ = true;
    }
    cancel_wait();
  }

  void cancel_wait() noexcept {
    std::lock_guard lock(timer_mutex_);
    try {
      timer_.cancel();
    } catch (...) {
      // Cancelling asks for nothing that can fail; were it to, the interval still ends the task.
    }
  }

  bool was_signalled() {
    std::lock_guard lock(timer_mutex_);
    return signalled_;
  }

  void tick(const boost::system::error_code& ec) {
    if (ended_) return;
    // Cancelled: by a signal (or by nothing else the task does); either way the task ends.
    if (ec == asio::error::operation_aborted || was_signalled()) return finish();
    if (!subscription_->cancel()) return finish();  // a signal came at the same moment
    if (task_.backend_ok && !task_.backend_ok->get()) return finish();
    const std::uint32_t n = task_.progress->advance();
    beat_.body = fmt::format(R"({{"progress_counter":{}}})", n);
    (void)tf::http::send(beat_);  // the answer, or its failure, changes nothing
    wait();
  }

  void finish() noexcept {
    if (ended_) return;
    ended_ = true;
    subscription_.reset();
    on_end_();
  }

  std::mutex timer_mutex_;  // the timer's calls and signalled_, between the task and its notifiers
  asio::basic_waitable_timer<std::chrono::steady_clock, asio::wait_traits<std::chrono::steady_clock>, Executor> timer_;
  bool signalled_ = false;
  HeartbeatTask task_;
  std::function<void()> on_end_;
  std::chrono::steady_clock::duration interval_{};
  tf::http::Request beat_;
  tf::diag::Throttle* failed_;
  const HeartbeatFaults* faults_;
  bool begun_ = false;
  bool ended_ = false;
  // Last, so that it is left first: no notification reaches the task once its members go.
  std::unique_ptr<Notify::Subscription> subscription_;
};

}  // namespace

std::string job_heartbeat_url(std::string_view scheduler_url, std::string_view job_id) {
  return model_manager::download::runtime_url(scheduler_url, "/v1/jobs/" + tf::percent_encode(job_id) + "/heartbeat");
}

void job_heartbeat_loop(const HeartbeatTask& task) {
  asio::io_context io(1);
  std::make_shared<HeartbeatRun>(io.get_executor(), task, [] {})->start();
  io.run();  // returns once the task has ended and nothing of it is left
}

struct HeartbeatRuntime::Impl {
  // First, so that they outlive the loop: a task the loop drops unended as it goes still tells
  // its job through them.
  mutable std::mutex mutex;
  std::size_t live = 0;  // tasks started and not yet ended
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  // Made with the runtime, so that the loop opens the descriptors its timers need now, before the
  // agent's transport counts what the process holds, rather than at the first job.
  asio::steady_timer descriptors_opened{io};
  std::size_t max_threads;
  ThreadStarter start_thread;
  const HeartbeatFaults faults;
  std::vector<std::thread> threads;
  // Lines of the job threads: never waited for, at most one of each kind a second.
  tf::diag::Throttle thread_not_started;
  tf::diag::Throttle without_heartbeats;
  tf::diag::Throttle task_failed;
  tf::diag::Throttle thread_failed;
  tf::diag::Throttle stop_not_seen;

  Impl(std::size_t max, ThreadStarter starter, HeartbeatFaults given)
      : max_threads(std::max<std::size_t>(max, 1)),
        start_thread(starter_or_std(std::move(starter))),
        faults(std::move(given)) {}

  // A task starts: one more thread when every thread may be busy with a heartbeat of its own.
  // False when there is no thread to serve the task (none could be started): it must not begin.
  bool task_started() {
    std::lock_guard lock(mutex);
    if (live + 1 > threads.size() && threads.size() < max_threads) start_one();
    if (threads.empty()) return false;
    ++live;
    return true;
  }

  // One more thread, under the lock (start_kept: a started thread is never dropped). A thread that
  // cannot be started, at the thread limit or for want of memory, leaves the task to the threads
  // there are.
  void start_one() {
    start_kept(
        start_thread, threads, [this] { serve(); },
        [this](const char* why, std::error_code) {
          thread_not_started.log("job heartbeat thread not started: {}", why);
        });
  }

  void task_ended() noexcept {
    std::lock_guard lock(mutex);
    --live;
  }

  // A thread's body: what the loop throws is said, and the thread serves on.
  void serve() noexcept { serve_on_failure(io, thread_failed, "job heartbeat thread's work"); }
};

HeartbeatRuntime::HeartbeatRuntime(std::size_t max_threads, ThreadStarter start_thread, HeartbeatFaults faults)
    : impl_(std::make_unique<Impl>(max_threads, std::move(start_thread), std::move(faults))) {}

HeartbeatRuntime::~HeartbeatRuntime() {
  impl_->work.reset();  // the loop ends once the ended tasks' last handlers have run
  {
    // A task whose stop was not seen within its bound is left: nobody waits for it any more.
    std::lock_guard lock(impl_->mutex);
    if (impl_->live > 0) impl_->io.stop();
  }
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(impl_->mutex);
    threads.swap(impl_->threads);
  }
  for (auto& t : threads) t.join();
}

std::size_t HeartbeatRuntime::threads() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->threads.size();
}

struct JobHeartbeat::Ending {
  std::mutex mutex;
  std::condition_variable cv;
  bool ended = false;
};

JobHeartbeat::JobHeartbeat(HeartbeatTask task) : JobHeartbeat(std::move(task), std::make_shared<HeartbeatRuntime>(1)) {}

JobHeartbeat::JobHeartbeat(HeartbeatTask task, std::shared_ptr<HeartbeatRuntime> runtime)
    : progress_(task.progress ? task.progress : std::make_shared<ProgressCounter>()),
      stop_(task.stop ? task.stop : std::make_shared<Notify>()),
      runtime_(std::move(runtime)),
      ending_(std::make_shared<Ending>()) {
  task.progress = progress_;
  task.stop = stop_;
  if (!task.scheduler_url || !std::isfinite(task.interval_secs) || task.interval_secs < 0) {
    ending_->ended = true;  // nothing to send: the runtime is not bothered
    return;
  }
  HeartbeatRuntime::Impl& impl = *runtime_->impl_;
  auto on_end = [ending = ending_, &impl]() noexcept {
    impl.task_ended();
    {
      std::lock_guard lock(ending->mutex);
      ending->ended = true;
    }
    ending->cv.notify_all();
  };
  // Made before the task counts on the runtime: a failure here leaves nothing to give back.
  const auto run = std::make_shared<HeartbeatRun>(impl.io.get_executor(), std::move(task), std::move(on_end),
                                                  &impl.task_failed, &impl.faults);
  if (!impl.task_started()) {
    // No thread would ever run the task, so nothing may wait for it: the job runs without heartbeats.
    impl.without_heartbeats.log("job runs without heartbeats: no heartbeat thread");
    ending_->ended = true;
    return;
  }
  run->start();
}

JobHeartbeat::~JobHeartbeat() { stop(); }

void JobHeartbeat::stop() {
  std::unique_lock lock(ending_->mutex);
  if (ending_->ended) return;  // ended by itself, or stopped before: nothing is left to tell
  lock.unlock();
  stop_->notify_one();
  lock.lock();
  // Bounded: the task's wake-up may have been lost to a shortage of memory, and the job's slot
  // must come back within the agent's drain bound whatever became of it.
  if (!ending_->cv.wait_for(lock, kHeartbeatStopBound, [&] { return ending_->ended; })) {
    ending_->ended = true;  // not waited for again
    lock.unlock();
    runtime_->impl_->stop_not_seen.log("job heartbeat did not end within {} ms of its stop; the job goes on without it",
                                       kHeartbeatStopBound.count());
  }
}

}  // namespace nightweave_core::agent
