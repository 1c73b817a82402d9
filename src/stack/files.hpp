#pragma once
// The stack's state files in the Application Support folder: "port_collision.json",
// "composition_state.json" (in its folder "run") and "sleep_wake.json".

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "app_identity.hpp"

namespace tallowfinch::stack {

inline constexpr std::string_view kPortCollisionMessage =
    "fixed loopback port(s) occupied by a foreign process \u2014 refusing to impersonate an old UI";

// "[8901, 9000]": the ports in brackets with ", " between them.
std::string port_list_text(const std::vector<std::uint16_t>& ports);

// {"ports":[8901, 9000],"message":"..."} without a final line break.
std::string port_collision_text(const std::vector<std::uint16_t>& ports);

// Writes "port_collision.json" in place (folder created first); errors are ignored.
void write_port_collision(const std::filesystem::path& support_dir, const std::vector<std::uint16_t>& ports);

// "tf-" followed by the Unix time in whole seconds (0 before 1970).
std::string composition_id(std::chrono::system_clock::time_point now);

// The Unix time in seconds with its fraction as "occurred_at" writes it: the shortest form that
// reads back to the same double, no exponent, no decimal point on a whole number.
std::string unix_seconds_text(std::chrono::system_clock::time_point now);

struct CompositionState {
  std::string state;
  std::string typed_reason;
  bool retryable = false;
  std::string composition_id;
  std::string app_version{kAppVersion};
};

// One line of compact JSON with the keys in their fixed order.
std::string composition_state_text(const CompositionState& state, std::chrono::system_clock::time_point now);

// Replaces "run/composition_state.json" through "composition_state.json.tmp" (mode 0600) and logs
// the outcome; a failure is logged and leaves no temporary file behind.
void write_composition_state(const std::filesystem::path& support_dir, const CompositionState& state);

// "stack_not_ready:scheduler=true,node=false,cockpit=true".
std::string stack_not_ready_reason(bool scheduler, bool node, bool cockpit);

// {"state":"running","updated_at":N,"slept_seconds":N}.
std::string sleep_wake_text(std::string_view state, std::chrono::system_clock::time_point now,
                            std::uint64_t slept_seconds);

// Replaces "sleep_wake.json" through "sleep_wake.json.tmp"; every error is swallowed.
void write_sleep_wake_state(const std::filesystem::path& support_dir, std::string_view state,
                            std::uint64_t slept_seconds);

}  // namespace tallowfinch::stack
