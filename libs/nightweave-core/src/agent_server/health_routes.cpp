#include "nightweave_core/agent_server/health_routes.hpp"

#include "tf/json.hpp"

namespace nightweave_core::agent_server {

// The replies are made on the I/O thread, where memory may run short at any allocation: the body
// is held so that one left half-made by a std::bad_alloc is taken apart without asking for more
// (the transport answers the request as node busy).

Reply health_reply(const AgentState& state) {
  tf::json::Held held = tf::json::Value::object();
  tf::json::Value& body = *held;
  body["node_id"] = state.read_config([](const agent::AgentConfig& c) { return c.node_id; });
  body["status"] = "ok";
  return Reply::json(200, tf::json::to_text(body));
}

Reply v1_health_reply(const AgentState& state) {
  tf::json::Held held = tf::json::Value::object();
  tf::json::Value& body = *held;
  state.read_config([&](const agent::AgentConfig& c) {
    const auto snapshot = state.runtime().snapshot();
    const bool backend_ok = c.backend_ok ? c.backend_ok->get() : false;
    body["backend_ok"] = backend_ok;
    body["healthy"] = backend_ok;
    body["inflight_count"] = snapshot.inflight_count;
    body["last_job_age_seconds"] =
        snapshot.last_job_age_seconds ? tf::json::Value(*snapshot.last_job_age_seconds) : tf::json::Value();
    body["last_job_at"] = snapshot.last_job_at ? tf::json::Value(*snapshot.last_job_at) : tf::json::Value();
    body["models"] = snapshot.models;
    body["node_id"] = c.node_id;
    body["receipts_written"] = snapshot.receipts_written;
    body["uptime_seconds"] = snapshot.uptime_seconds;
    body["watchdog_state"] = backend_ok ? "ok" : "degraded";
  });
  return Reply::json(200, tf::json::to_text(body));
}

}  // namespace nightweave_core::agent_server
