#pragma once
// A heartbeat task against the stand-in scheduler, with every signal of its own: the job's id and
// the interval in seconds are the test's.

#include <memory>
#include <string>
#include <utility>

#include "nightweave_core/agent/job_heartbeat.hpp"
#include "tf_fakes/scheduler.hpp"

namespace heartbeat_fixture {

inline nightweave_core::agent::HeartbeatTask task_for(const tf_fakes::FakeScheduler& scheduler, std::string job_id,
                                                      double interval) {
  namespace agent = nightweave_core::agent;
  agent::HeartbeatTask t;
  t.scheduler_url = scheduler.base_url();
  t.job_id = std::move(job_id);
  t.interval_secs = interval;
  t.backend_ok = std::make_shared<agent::BackendFlag>(true);
  t.kill = std::make_shared<agent::Notify>();
  t.progress = std::make_shared<agent::ProgressCounter>();
  t.stop = std::make_shared<agent::Notify>();
  return t;
}

}  // namespace heartbeat_fixture
