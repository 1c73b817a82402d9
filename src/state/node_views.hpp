#pragma once
// The node's status as the page sees it (reply of get_status, set_paused, set_instant_off).
// Written only, as compact JSON text with the keys in declaration order. (The mesh view's reply is
// the node library's own view record.)

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "state/keystore_status.hpp"
#include "tf/record.hpp"

namespace tallowfinch::state {

// No key is ever left out; agent_port is null when absent, idle_seconds null when not finite.
struct NodeStatusView {
  std::string state;  // "SLEEPING", "WORKING" or "PAUSED"
  std::uint8_t activity_pct = 0;
  std::uint32_t jobs_today = 0;
  std::uint64_t tokens_today = 0;
  std::int64_t credit_cents_today = 0;
  std::int64_t credit_cents_total = 0;
  bool enrolled = false;
  bool consent_active = false;
  std::optional<std::uint16_t> agent_port;
  double idle_seconds = 0.0;
  std::vector<std::string> models;
  std::uint32_t inflight_count = 0;
  std::uint32_t receipts_written = 0;
  bool engine_enabled = false;
  bool engine_running = false;
  KeystoreStatus keystore;
  std::string keystore_explain;
};

std::string write_node_status_json(NodeStatusView view);

// The agent port as a decimal integer, or null.
void write_agent_port(tf::json::TextWriter& w, std::optional<std::uint16_t> port);

}  // namespace tallowfinch::state

template <>
struct tf::json::RecordTraits<tallowfinch::state::NodeStatusView> {
  using V = tallowfinch::state::NodeStatusView;
  static constexpr std::string_view name = "NodeStatusView";
  static constexpr auto fields = std::make_tuple(
      required("state", &V::state), required("activity_pct", &V::activity_pct), required("jobs_today", &V::jobs_today),
      required("tokens_today", &V::tokens_today), required("credit_cents_today", &V::credit_cents_today),
      required("credit_cents_total", &V::credit_cents_total), required("enrolled", &V::enrolled),
      required("consent_active", &V::consent_active), optional("agent_port", &V::agent_port),
      required("idle_seconds", &V::idle_seconds), required("models", &V::models),
      required("inflight_count", &V::inflight_count), required("receipts_written", &V::receipts_written),
      required("engine_enabled", &V::engine_enabled), required("engine_running", &V::engine_running),
      required("keystore", &V::keystore), required("keystore_explain", &V::keystore_explain));
};
