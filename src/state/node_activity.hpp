#pragma once
// The node's live snapshot, as the status view shows it. In this version nothing changes it after
// start-up: contributing is switched off, so the node never works.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tallowfinch::state {

enum class NodeRunState : std::uint8_t { sleeping = 0, working = 1, paused = 2 };

constexpr std::string_view node_run_state_text(NodeRunState s) {
  switch (s) {
    case NodeRunState::working: return "WORKING";
    case NodeRunState::paused: return "PAUSED";
    case NodeRunState::sleeping: break;
  }
  return "SLEEPING";
}

// Today's figures. The status view shows the two signed 32-bit counts as max(value, 0).
struct ActivityCounters {
  std::vector<std::string> models;
  std::int64_t credit_cents_total = 0;
  std::int64_t credit_cents_today = 0;
  std::uint64_t tokens_today = 0;
  std::int32_t inflight_count = 0;
  std::int32_t receipts_written = 0;
  std::uint32_t jobs_today = 0;
  bool operator==(const ActivityCounters&) const = default;
};

struct NodeActivity {
  NodeRunState state = NodeRunState::sleeping;
  std::uint8_t activity_pct = 0;
  double idle_seconds = 0.0;
  std::optional<ActivityCounters> counters;
  bool operator==(const NodeActivity&) const = default;
};

}  // namespace tallowfinch::state
