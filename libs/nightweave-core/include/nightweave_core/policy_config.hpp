#pragma once
// When the node may take work. Travels inside the settings record; its JSON forms follow the
// shared record rules, with every key always written (an absent hour as null).

#include <cstdint>
#include <optional>

#include "tf/record.hpp"

namespace nightweave_core::policy {

struct PolicyConfig {
  std::uint32_t idle_threshold_minutes = 5;
  std::uint32_t battery_min_percent = 40;
  bool ac_only = false;
  std::optional<std::uint32_t> schedule_start_hour;
  std::optional<std::uint32_t> schedule_end_hour;
  std::uint32_t max_concurrent_jobs = 1;
  bool user_paused = false;
  bool instant_off = false;

  bool operator==(const PolicyConfig&) const = default;
};

}  // namespace nightweave_core::policy

template <>
struct tf::json::RecordTraits<nightweave_core::policy::PolicyConfig> {
  using P = nightweave_core::policy::PolicyConfig;
  static constexpr std::string_view name = "PolicyConfig";
  // Reading limits the numbers to 32 bits only: no hour or percentage range is enforced here.
  static constexpr auto fields = std::make_tuple(
      required("idle_threshold_minutes", &P::idle_threshold_minutes),
      required("battery_min_percent", &P::battery_min_percent), required("ac_only", &P::ac_only),
      optional("schedule_start_hour", &P::schedule_start_hour), optional("schedule_end_hour", &P::schedule_end_hour),
      required("max_concurrent_jobs", &P::max_concurrent_jobs), required("user_paused", &P::user_paused),
      required("instant_off", &P::instant_off));
};
