// The members' table: executables found in the bundle, arguments, ports, readiness waits, working
// folders and the exact environments.
#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "stack/members.hpp"
#include "tf/testing/log_capture.hpp"
#include "tf/testing/temp_dir.hpp"

namespace tallowfinch::stack {
namespace {

namespace fs = std::filesystem;
using Env = std::vector<std::pair<std::string, std::string>>;

// Builds a fake app bundle inside a temporary directory. Executables exist only once touch()
// creates them, so each test chooses which members can be found.
class MemberTable : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(macos_); }
  void touch(const fs::path& p) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "";
  }
  // The env lookup returns nullopt for names not in the map. This lets a test tell a variable set
  // to "" apart from an absent one.
  MemberContext context(std::map<std::string, std::string> vars = {}) {
    MemberContext c;
    c.support_dir = root_ / "support";
    c.exe_dir = macos_;
    c.home = root_ / "home";
    c.env = [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
      auto it = vars.find(std::string(name));
      if (it == vars.end()) return std::nullopt;
      return it->second;
    };
    // Counts calls and always reports {3, 2}. In the expected rows, 3 appears as
    // OLLAMA_MAX_LOADED_MODELS and TARN_RESIDENCY_CAP, and 2 as OLLAMA_NUM_PARALLEL.
    c.memory_budget = [this] {
      ++budget_calls_;
      return MemoryBudget{3, 2};
    };
    return c;
  }
  // The paths keep their "../Resources" segments unnormalized, so comparisons against member
  // binaries are literal path matches.
  fs::path ollama() const { return macos_ / "../Resources/ollama-runtime/ollama"; }
  fs::path engine() const { return macos_ / "../Resources/tf-engine/tf-engine"; }

  tf::testing::TempDir tmp_{"members"};
  fs::path root_ = tmp_.path(), macos_ = root_ / "tallowFinch.app/Contents/MacOS";
  tf::testing::LogCapture log_;
  int budget_calls_ = 0;
};

TEST_F(MemberTable, AllFourWithTheirEnvironments) {
  touch(ollama());
  touch(engine());
  const fs::path s = root_ / "support";
  auto members =
      build_stack_members(context({{"TF_SCHEDULER_BIND_HOST", " 0.0.0.0 "}}), "http://127.0.0.1:5555", 5555, "tf-42");
  ASSERT_EQ(members.size(), 4u);
  EXPECT_TRUE(fs::is_directory(s / "models"));
  EXPECT_EQ(log_.text(), "");
  EXPECT_EQ(budget_calls_, 2);

  // One expected member per row, in the order the builder returns them: ollama, scheduler, node,
  // engine.
  struct Row {
    std::string_view name;
    fs::path run_dir;
    fs::path binary;
    std::vector<std::string> args;
    std::uint16_t port;
    std::string health;
    std::uint64_t wait;
    std::optional<fs::path> cwd;
    Env env;
  };
  const std::string db = (s / "scheduler.db").string();
  const std::string builtin_manifest = "https://downloads.olvendra.com/tallowFinch/darwin-aarch64/public/latest.json";
  // Only ollama takes the port passed in; the other three use fixed ports, and the engine receives
  // its own port as its only argument. Only ollama gets a working directory, its binary's folder.
  const Row rows[] = {
      {"ollama",
       s / "run/ollama",
       ollama(),
       {"serve"},
       5555,
       "/api/version",
       30,
       ollama().parent_path(),
       {{"OLLAMA_HOST", "127.0.0.1:5555"},
        {"OLLAMA_MODELS", (s / "models").string()},
        {"OLLAMA_NO_CLOUD", "1"},
        {"OLLAMA_MAX_LOADED_MODELS", "3"},
        {"OLLAMA_NUM_PARALLEL", "2"}}},
      {"scheduler",
       s / "run/scheduler",
       engine(),
       {"scheduler"},
       9000,
       "/healthz",
       20,
       std::nullopt,
       {{"PYTHONDONTWRITEBYTECODE", "1"}, {"TARN_SCHEDULER_DB", db}, {"TF_SCHEDULER_BIND_HOST", "0.0.0.0"}}},
      {"node",
       s / "run/node-run",
       engine(),
       {"node"},
       9100,
       "/health",
       30,
       std::nullopt,
       {{"PYTHONDONTWRITEBYTECODE", "1"},
        {"TARN_SCHEDULER_DB", db},
        {"TARN_OLLAMA_URL", "http://127.0.0.1:5555"},
        {"TARN_TRANSPORT", "pull"},
        {"TARN_HOME", (s / "node").string()}}},
      {"engine",
       s / "run/engine",
       engine(),
       {"8901"},
       8901,
       "/",
       30,
       std::nullopt,
       {{"PYTHONDONTWRITEBYTECODE", "1"},
        {"TARN_SCHEDULER_URL", "http://0.0.0.0:9000"},
        {"TARN_OLLAMA_URL", "http://127.0.0.1:5555"},
        {"TARNVANE_URL", "https://vane.olvendra.com"},
        {"TARN_GATEWAY_URL", "https://vane.olvendra.com"},
        {"TARN_COMPOSITION_RUN_DIR", (s / "run").string()},
        {"TARN_COMPOSITION_STATE_PATH", (s / "run/composition_state.json").string()},
        {"TARN_COMPOSITION_ID", "tf-42"},
        {"TARN_UPDATE_MANIFEST_URL", builtin_manifest},
        {"TARN_RESIDENCY_CAP", "3"}}},
  };
  // Compared by index, so order matters. SCOPED_TRACE names the member whose row failed.
  for (std::size_t i = 0; i < 4; ++i) {
    const auto& m = members[i];
    const auto& r = rows[i];
    SCOPED_TRACE(std::string(r.name));
    EXPECT_EQ(m.name, r.name);
    EXPECT_EQ(m.run_dir, r.run_dir);
    EXPECT_EQ(m.spec.binary, r.binary);
    EXPECT_EQ(m.spec.binary_path, r.binary.string());
    EXPECT_EQ(m.spec.args, r.args);
    EXPECT_EQ(m.port, r.port);
    EXPECT_EQ(m.spec.port, r.port);
    EXPECT_EQ(m.spec.health_path, r.health);
    EXPECT_EQ(m.ready_wait_secs, r.wait);
    EXPECT_EQ(m.spec.working_dir, r.cwd);
    EXPECT_EQ(m.spec.app_version, "0.1.0");
    EXPECT_EQ(m.spec.env, r.env);
  }
}

// Only the engine exists, so the list has three members with the engine at index 2. A blank
// TF_VANE_URL does not override the config file's vane_url, whose trailing slash is kept, and the
// config's manifest URL replaces the built-in one. TALLOWFINCH_LOCAL_MODE is passed on even when
// empty. The pools folder under home is added last as TF_POOLS_ROOT. With no bind host set, the
// scheduler URL uses 127.0.0.1.
TEST_F(MemberTable, EngineExtrasFromEnvironmentConfigAndPools) {
  touch(engine());
  fs::create_directories(root_ / "support");
  std::ofstream(root_ / "support/config.json") << R"({"vane_url":"https://cfg.vane/","update_manifest_url":"x"})";
  fs::create_directories(root_ / "home/dev/tallowfinch-pools");
  auto members = build_stack_members(context({{"TALLOWFINCH_LOCAL_MODE", ""}, {"TF_VANE_URL", "  "}}),
                                     "http://127.0.0.1:1", 1, "tf-1");
  ASSERT_EQ(members.size(), 3u);
  const Env& env = members[2].spec.env;
  auto value = [&](std::string_view k) -> std::optional<std::string> {
    for (const auto& [name, v] : env)
      if (name == k) return v;
    return std::nullopt;
  };
  EXPECT_EQ(value("TALLOWFINCH_LOCAL_MODE"), "");
  EXPECT_EQ(env[3].first, "TALLOWFINCH_LOCAL_MODE");  // right after TARN_OLLAMA_URL
  EXPECT_EQ(value("TARNVANE_URL"), "https://cfg.vane/");
  EXPECT_EQ(value("TARN_GATEWAY_URL"), "https://cfg.vane/");
  EXPECT_EQ(value("TARN_UPDATE_MANIFEST_URL"), "x");
  EXPECT_EQ(value("TF_POOLS_ROOT"), (root_ / "home/dev/tallowfinch-pools").string());
  EXPECT_EQ(env.back().first, "TF_POOLS_ROOT");
  EXPECT_EQ(value("TARN_SCHEDULER_URL"), "http://127.0.0.1:9000");
}

TEST_F(MemberTable, MissingExecutables) {
  // No model runtime: three members, its line, and the engine still gets the URL.
  touch(engine());
  auto members = build_stack_members(context(), "http://127.0.0.1:7", 7, "tf-1");
  ASSERT_EQ(members.size(), 3u);
  EXPECT_EQ(members[0].name, "scheduler");
  EXPECT_EQ(log_.text(), "[tallowfinch] app-owned ollama not found; model runtime disabled\n");
  // The node's third variable is TARN_OLLAMA_URL even when ollama is absent; the URL is passed
  // through unchanged.
  EXPECT_EQ(members[1].spec.env[2], (std::pair<std::string, std::string>{"TARN_OLLAMA_URL", "http://127.0.0.1:7"}));

  // No engine: the model runtime alone and the engine's line.
  log_.clear();
  // Removing Resources deletes the engine, and only ollama is recreated.
  fs::remove_all(macos_ / "../Resources");
  touch(ollama());
  members = build_stack_members(context(), "http://127.0.0.1:7", 7, "tf-1");
  ASSERT_EQ(members.size(), 1u);
  EXPECT_EQ(members[0].name, "ollama");
  EXPECT_EQ(log_.text(), "[tallowfinch] tf-engine sidecar not found; cockpit will not serve\n");

  // Neither: nothing, both lines.
  log_.clear();
  fs::remove_all(macos_ / "../Resources");
  // With neither executable, the result is an empty list. The URL "u" is never checked.
  EXPECT_TRUE(build_stack_members(context(), "u", 7, "tf-1").empty());
  EXPECT_EQ(log_.text(),
            "[tallowfinch] app-owned ollama not found; model runtime disabled\n"
            "[tallowfinch] tf-engine sidecar not found; cockpit will not serve\n");
}

// With exe_dir set there are four ollama candidates: the _up_/sidecar-dist copy first, then
// Resources, then a folder beside the executable.
TEST_F(MemberTable, LookupOrderPrefersTheBundle) {
  auto c = context();
  auto o = ollama_candidates(c);
  ASSERT_EQ(o.size(), 4u);
  EXPECT_EQ(o[0], macos_ / "../Resources/_up_/sidecar-dist/ollama-runtime/ollama");
  EXPECT_EQ(o[1], macos_ / "../Resources/ollama-runtime/ollama");
  EXPECT_EQ(o[2], macos_ / "ollama-runtime/ollama");
  auto e = engine_candidates(c);
  EXPECT_EQ(e[0], macos_ / "../Resources/_up_/sidecar-dist/tf-engine/tf-engine");
  EXPECT_EQ(e[2], macos_ / "tf-engine/tf-engine");

  // The first existing one wins.
  touch(macos_ / "../Resources/_up_/sidecar-dist/ollama-runtime/ollama");
  touch(ollama());
  auto members = build_stack_members(c, "u", 7, "tf-1");
  ASSERT_FALSE(members.empty());
  // Both the sidecar-dist and Resources copies exist, and the earlier candidate is chosen.
  EXPECT_EQ(members[0].spec.binary, o[0]);

  // Without exe_dir, the three candidates built from it drop out and one remains.
  c.exe_dir.reset();
  EXPECT_EQ(ollama_candidates(c).size(), 1u);
}

}  // namespace
}  // namespace tallowfinch::stack
