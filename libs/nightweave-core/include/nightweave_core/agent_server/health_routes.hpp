#pragma once
// The two health replies: "/health" (node id and "ok") and "/v1/health" (counters, models and
// the backend flag). Both answer on the transport's I/O thread; they take only the short locks
// of the state, so they never wait behind a job.

#include "nightweave_core/agent_server/agent_state.hpp"
#include "nightweave_core/agent_server/http_transport.hpp"

namespace nightweave_core::agent_server {

// 200 {"node_id":...,"status":"ok"}
Reply health_reply(const AgentState& state);
// 200 with backend_ok, healthy, inflight_count, last_job_age_seconds, last_job_at, models,
// node_id, receipts_written, uptime_seconds and watchdog_state ("ok" or "degraded").
Reply v1_health_reply(const AgentState& state);

}  // namespace nightweave_core::agent_server
