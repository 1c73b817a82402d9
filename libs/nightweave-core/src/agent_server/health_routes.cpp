#include "nightweave_core/agent_server/health_routes.hpp"

#include "tf/json.hpp"

namespace nightweave_core::agent_server {

// The replies are made on the I/O thread, where memory may run short at any allocation: the body
// is held so that one left half-made by a std::bad_alloc is taken apart without asking for more
// (the transport answers the request as node busy), and each member is placed before its value is
// made in it (tf::json::put), so no value in flight is left to the JSON library's destructor.

Reply health_reply(const AgentState& state) {
  tf::json::Held held = tf::json::Value::object();
  tf::json::Value& body = *held;
  tf::json::put(body, "node_id", state.read_config([](const agent::AgentConfig& c) { return c.node_id; }));
  tf::json::put(body, "status", "ok");
  return Reply::json(200, tf::json::to_text(body));
}

Reply v1_health_reply(const AgentState& state) {
  tf::json::Held held = tf::json::Value::object();
  tf::json::Value& body = *held;
  state.read_config([&](const agent::AgentConfig& c) {
    const auto snapshot = state.runtime().snapshot();
    const bool backend_ok = c.backend_ok ? c.backend_ok->get() : false;
    tf::json::put(body, "backend_ok", backend_ok);
    tf::json::put(body, "healthy", backend_ok);
    tf::json::put(body, "inflight_count", snapshot.inflight_count);
    tf::json::Value& age = tf::json::place(body, "last_job_age_seconds");
    if (snapshot.last_job_age_seconds) age = *snapshot.last_job_age_seconds;
    tf::json::Value& at = tf::json::place(body, "last_job_at");
    if (snapshot.last_job_at) at = *snapshot.last_job_at;
    tf::json::put(body, "models", snapshot.models);  // an array made in its placed member
    tf::json::put(body, "node_id", c.node_id);
    tf::json::put(body, "receipts_written", snapshot.receipts_written);
    tf::json::put(body, "uptime_seconds", snapshot.uptime_seconds);
    tf::json::put(body, "watchdog_state", backend_ok ? "ok" : "degraded");
  });
  return Reply::json(200, tf::json::to_text(body));
}

}  // namespace nightweave_core::agent_server
