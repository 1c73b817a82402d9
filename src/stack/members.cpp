/*
 * Assembles the runtime specs for the stack's members. Each executable is the first candidate path
 * that exists, with bundle locations beside the running executable checked before development ones
 * under home. The model runtime is added only when found. The scheduler, node and engine members
 * all run the one engine executable with different arguments, ports and environments, and all
 * three are dropped when it is missing. Each member returned carries the context's spawner.
 */
#include "stack/members.hpp"

#include <unistd.h>

#include <system_error>

#include "app_identity.hpp"
#include "core/config.hpp"
#include "tf/diag.hpp"
#include "tf/encoding.hpp"

namespace tallowfinch::stack {
namespace {

namespace fs = std::filesystem;
using Env = std::vector<std::pair<std::string, std::string>>;

// A path whose existence cannot be checked counts as absent; list order sets the priority.
std::optional<fs::path> first_existing(const std::vector<fs::path>& candidates) {
  for (const auto& p : candidates) {
    std::error_code ec;
    if (fs::exists(p, ec)) return p;
  }
  return std::nullopt;
}

// binary_path keeps the path's text form beside the path itself, and each spec carries the build's
// app version.
tarn_runtime_manager::RuntimeSpec spec_for(const fs::path& binary, std::vector<std::string> args, Env env,
                                           std::string health_path, std::optional<fs::path> working_dir,
                                           std::uint16_t port) {
  tarn_runtime_manager::RuntimeSpec spec;
  spec.binary = binary;
  spec.args = std::move(args);
  spec.env = std::move(env);
  spec.binary_path = tf::path_text(binary);
  spec.app_version = kAppVersion;
  spec.health_path = std::move(health_path);
  spec.working_dir = std::move(working_dir);
  spec.port = port;
  return spec;
}

}  // namespace

std::optional<fs::path> exe_dir() {
  std::error_code ec;
  // Reads the /proc/self/exe link, so any error gives none.
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec || !exe.has_parent_path()) return std::nullopt;
  return exe.parent_path();
}

MemberContext live_member_context() {
  MemberContext context;
  context.support_dir = core::app_support_dir();
  context.exe_dir = exe_dir();
  context.home = core::home_dir();
  context.env = core::process_env();
  // Wrapped so that each call reads the system again; spawner is left unset here.
  context.memory_budget = [] { return memory_budget(); };
  return context;
}

std::vector<fs::path> ollama_candidates(const MemberContext& c) {
  std::vector<fs::path> out;
  // Without an executable folder, only the development path under home remains.
  if (c.exe_dir) {
    out.push_back(*c.exe_dir / "../Resources/_up_/sidecar-dist/ollama-runtime/ollama");
    out.push_back(*c.exe_dir / "../Resources/ollama-runtime/ollama");
    out.push_back(*c.exe_dir / "ollama-runtime/ollama");
  }
  out.push_back(c.home / "dev/tallowfinch/sidecar-dist/ollama-runtime/ollama");
  return out;
}

std::vector<fs::path> engine_candidates(const MemberContext& c) {
  std::vector<fs::path> out;
  if (c.exe_dir) {
    out.push_back(*c.exe_dir / "../Resources/_up_/sidecar-dist/tf-engine/tf-engine");
    out.push_back(*c.exe_dir / "../Resources/tf-engine/tf-engine");
    out.push_back(*c.exe_dir / "tf-engine/tf-engine");
  }
  out.push_back(c.home / "dev/tallowfinch/sidecar-dist/tf-engine/tf-engine");
  return out;
}

std::vector<fs::path> pools_candidates(const MemberContext& c) {
  // These are development locations only; the first existing one becomes TF_POOLS_ROOT.
  return {c.home / "dev/tallowfinch-pools", c.home / "dev/tallowfinch/sidecar-dist/pools"};
}

std::vector<StackMember> build_stack_members(const MemberContext& c, const std::string& ollama_url,
                                             std::uint16_t ollama_port, const std::string& composition_id) {
  const fs::path run = c.support_dir / "run";
  const fs::path models = c.support_dir / "models";
  // One database path is shared by the scheduler and node members.
  const std::string scheduler_db = tf::path_text(c.support_dir / "scheduler.db");
  std::vector<StackMember> members;

  std::error_code ec;
  // Created before the runtime's environment points at it; an error is ignored.
  fs::create_directories(models, ec);

  if (auto ollama = first_existing(ollama_candidates(c))) {
    Env env = tarn_runtime_manager::runtime_private_env(ollama_port, models);
    // The budget is computed once here for both runtime limits.
    MemoryBudget budget = c.memory_budget();
    env.emplace_back("OLLAMA_NO_CLOUD", "1");
    env.emplace_back("OLLAMA_MAX_LOADED_MODELS", std::to_string(budget.max_loaded_models));
    env.emplace_back("OLLAMA_NUM_PARALLEL", std::to_string(budget.num_parallel));
    // The stack waits up to 30 seconds for "/api/version" on ollama_port.
    members.push_back(
        {run / "ollama",
         spec_for(*ollama, tarn_runtime_manager::runtime_process_args(*ollama, ollama_port), std::move(env),
                  "/api/version", tarn_runtime_manager::runtime_working_dir(*ollama), ollama_port),
         "ollama", 30, ollama_port});
  } else {
    tf::diag::line("app-owned ollama not found; model runtime disabled");
  }

  auto engine = first_existing(engine_candidates(c));
  if (!engine) {
    tf::diag::line("tf-engine sidecar not found; cockpit will not serve");
    // The early return must still attach the spawner, and it leaves at most the model runtime.
    for (auto& member : members) member.spec.spawner = c.spawner;
    return members;
  }

  // The engine member reaches the scheduler at the same bind host the scheduler is told to use, on
  // port 9000.
  const std::string scheduler_url = "http://" + core::scheduler_bind_host(c.env) + ":" + std::to_string(kSchedulerPort);

  // This member gets a 20-second ready wait, shorter than the others.
  members.push_back({run / "scheduler",
                     spec_for(*engine, {"scheduler"},
                              {{"PYTHONDONTWRITEBYTECODE", "1"},
                               {"TARN_SCHEDULER_DB", scheduler_db},
                               {"TF_SCHEDULER_BIND_HOST", core::scheduler_bind_host(c.env)}},
                              "/healthz", std::nullopt, kSchedulerPort),
                     "scheduler", 20, kSchedulerPort});

  // The node member reaches the model runtime at ollama_url and keeps its own home under
  // support/node.
  members.push_back({run / "node-run",
                     spec_for(*engine, {"node"},
                              {{"PYTHONDONTWRITEBYTECODE", "1"},
                               {"TARN_SCHEDULER_DB", scheduler_db},
                               {"TARN_OLLAMA_URL", ollama_url},
                               {"TARN_TRANSPORT", "pull"},
                               {"TARN_HOME", tf::path_text(c.support_dir / "node")}},
                              "/health", std::nullopt, kNodePort),
                     "node", 30, kNodePort});

  const core::MemberUrls urls = core::member_urls(c.env, c.support_dir);
  const std::string& vane = urls.vane_url;
  Env env{{"PYTHONDONTWRITEBYTECODE", "1"}, {"TARN_SCHEDULER_URL", scheduler_url}, {"TARN_OLLAMA_URL", ollama_url}};
  // Passed on only when the variable is set in this environment.
  if (auto local_mode = c.env("TALLOWFINCH_LOCAL_MODE")) env.emplace_back("TALLOWFINCH_LOCAL_MODE", *local_mode);
  // The same vane URL goes out under two variable names.
  env.emplace_back("TARNVANE_URL", vane);
  env.emplace_back("TARN_GATEWAY_URL", vane);
  env.emplace_back("TARN_COMPOSITION_RUN_DIR", tf::path_text(run));
  env.emplace_back("TARN_COMPOSITION_STATE_PATH", tf::path_text(run / "composition_state.json"));
  env.emplace_back("TARN_COMPOSITION_ID", composition_id);
  env.emplace_back("TARN_UPDATE_MANIFEST_URL", urls.update_manifest_url);
  // A second budget call. With the live context it re-reads the system, so this cap can differ
  // from OLLAMA_MAX_LOADED_MODELS if memory changed in between.
  env.emplace_back("TARN_RESIDENCY_CAP", std::to_string(c.memory_budget().max_loaded_models));
  if (auto pools = first_existing(pools_candidates(c))) env.emplace_back("TF_POOLS_ROOT", tf::path_text(*pools));

  // Its only argument is the text "8901", which is kept equal to kCockpitPort by hand; health is
  // checked at "/".
  members.push_back({run / "engine", spec_for(*engine, {"8901"}, std::move(env), "/", std::nullopt, kCockpitPort),
                     "engine", 30, kCockpitPort});
  // Each member gets the same spawner, which may be empty.
  for (auto& member : members) member.spec.spawner = c.spawner;
  return members;
}

}  // namespace tallowfinch::stack
