#pragma once
// The stack's members: the app-owned model runtime and the three members that the engine
// executable provides by its argument (scheduler, node-run member, engine serving the cockpit).

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/app_support_dir.hpp"
#include "stack/memory_budget.hpp"
#include "tarn_runtime_manager/runtime_manager.hpp"
#include "tf/platform/lasting_spawner.hpp"

namespace tallowfinch::stack {

inline constexpr std::uint16_t kSchedulerPort = 9000;
inline constexpr std::uint16_t kNodePort = 9100;
inline constexpr std::uint16_t kCockpitPort = 8901;

struct StackMember {
  std::filesystem::path run_dir;           // support folder / "run" / member folder
  tarn_runtime_manager::RuntimeSpec spec;  // what the runtime manager is given
  std::string_view name;                   // the member's name in log lines
  std::uint64_t ready_wait_secs = 0;       // how long the stack waits for the port after a start
  std::uint16_t port = 0;
};

// Where the members are looked for and what their environments are made of. The live context
// reads this process; tests build their own.
struct MemberContext {
  std::filesystem::path support_dir;
  std::optional<std::filesystem::path> exe_dir;
  std::filesystem::path home;
  core::EnvLookup env;
  std::function<MemoryBudget()> memory_budget;
  // Spawns the members so that they end with the application (none: they outlive a crash).
  std::shared_ptr<tf::platform::LastingSpawner> spawner;
};

MemberContext live_member_context();

// The folder of the running executable; none when it cannot be determined or has no parent.
std::optional<std::filesystem::path> exe_dir();

// Candidate locations, bundle paths first, then development locations under the home folder.
std::vector<std::filesystem::path> ollama_candidates(const MemberContext& context);
std::vector<std::filesystem::path> engine_candidates(const MemberContext& context);
std::vector<std::filesystem::path> pools_candidates(const MemberContext& context);

// Builds the members that can be built, in start order (ollama, scheduler, node, engine). Creates
// the folder "models"; logs a missing executable.
std::vector<StackMember> build_stack_members(const MemberContext& context, const std::string& ollama_url,
                                             std::uint16_t ollama_port, const std::string& composition_id);

}  // namespace tallowfinch::stack
