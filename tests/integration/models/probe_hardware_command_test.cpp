// `probe_hardware` through the command table, with fake tools first on the search path: the reply,
// the in-memory settings it updates, and the settings store file it leaves alone.
#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>

#include "app/command_rows.hpp"
#include "app/context.hpp"
#include "core/app_handle.hpp"
#include "models/commands.hpp"
#include "nightweave_core/model_manager/catalog.hpp"
#include "nightweave_core/model_manager/recommender.hpp"
#include "state/app_ollama_url.hpp"
#include "state/app_state.hpp"
#include "state/key_value_store.hpp"
#include "state/settings_store.hpp"
#include "tf/testing/fake_tools.hpp"
#include "tf/testing/files.hpp"

namespace tallowfinch::models {
namespace {

using tf::testing::FakeToolDir;
using tf::testing::prints;
namespace mm = nightweave_core::model_manager;

// Supplies a real settings file and ignores every event; the probe path under test is expected
// never to need autostart.
class StoreOnlyApp final : public core::AppHandle {
 public:
  explicit StoreOnlyApp(const std::filesystem::path& file)
      : store(std::make_shared<tallowfinch::state::JsonFileStore>(file)) {}
  std::shared_ptr<tallowfinch::state::JsonFileStore> store;
  // Aborting turns any unexpected autostart request into a hard test failure rather than a silent
  // pass.
  core::AutostartFacility& autostart() override { std::abort(); }
  void emit(std::string_view, std::string) override {}
  void choose_markdown_save_path(std::string_view, SaveChoice chosen) override { chosen(std::nullopt); }
  void apply_translucent_background(std::string_view) override {}
  void present_window(std::string_view) override {}
};

using tf::testing::read_file;

// Builds a full command table over real app state whose settings file lives in the fake tool
// directory's scratch folder, so each test gets its own file and tools.
struct Fixture {
  FakeToolDir tools;
  std::shared_ptr<StoreOnlyApp> shared_app =
      std::make_shared<StoreOnlyApp>(tools.scratch() / "tallowfinch.settings.json");
  StoreOnlyApp& app = *shared_app;
  // Runs every job inline on the calling thread, so dispatch has delivered its reply before call()
  // reads the captured value.
  const core::Spawner run_here = [](std::function<void()> job) { job(); };
  const app::Context ctx = app::make_context(shared_app, tallowfinch::state::app_state_new(shared_app->store), nullptr,
                                             core::Executor(run_here, run_here));
  core::CommandTable table{ctx.executor, app::command_rows(ctx)};

  Fixture() {
    // Two identical GPU lines give gpu_count 2 and 24564 + 24564 = 49128 MiB, which is 49128 /
    // 1024 = 47.9765625 GB of total VRAM.
    tools.add("nvidia-smi", prints("NVIDIA GeForce RTX 4090, 24564\nNVIDIA GeForce RTX 4090, 24564\n"));
    // The Available column is 524288000 KiB, which is 524288000 / 1024 / 1024 = 500 GB of free
    // disk.
    tools.add("df", prints("Filesystem 1K-blocks Used Available Use% Mounted on\n/dev/x 1 1 524288000 1% /\n"));
    // Records that it ran, and answers that it is installed.
    tools.add("ollama", "echo ran >> '" + (tools.scratch() / "ollama.log").string() + "'\nexit 0\n");
  }
  // Dispatches the named command with no arguments and returns what the reply callback captured;
  // when no reply arrived, the result is the error "no reply".
  core::Reply call(const std::string& name) {
    std::optional<core::Reply> out;
    EXPECT_TRUE(table.dispatch(core::Call{name, core::CallArgs{}, [&](core::Reply r) { out = std::move(r); }}));
    return out ? std::move(*out) : core::Reply(tf::err(std::string("no reply")));
  }
  // Each ollama run appends one line to the log, so the newline count equals the number of runs.
  int ollama_runs() const {
    const std::string log = read_file(tools.scratch() / "ollama.log");
    return static_cast<int>(std::count(log.begin(), log.end(), '\n'));
  }
};

TEST(ProbeHardwareCommand, RepliesAndUpdatesMemoryOnly) {
  Fixture f;
  // A stored record from before the probe.
  auto before = tallowfinch::state::settings_snapshot(*f.ctx.state);
  before.node_name = "studio";
  f.ctx.state->settings.replace(before);
  // Writing the record first gives a known file content to compare against once the probe has run.
  ASSERT_TRUE(tallowfinch::state::persist_settings(*f.app.store, before).ok());
  const std::string stored = read_file(f.app.store->path());
  ASSERT_FALSE(stored.empty());

  const core::Reply reply = f.call("probe_hardware");
  ASSERT_TRUE(reply.ok()) << reply.error();
  std::cout << "reply: " << reply.value() << "\n";

  const tallowfinch::state::AppSettings after = tallowfinch::state::settings_snapshot(*f.ctx.state);
  ASSERT_TRUE(after.host_capacity.has_value());
  ASSERT_TRUE(after.model_recommendation.has_value());
  const auto& cap = *after.host_capacity;
  EXPECT_EQ(cap.gpu_class, mm::probe::GpuClass::nvidia_cuda);
  EXPECT_EQ(cap.gpu_count, 2u);
  EXPECT_DOUBLE_EQ(cap.total_vram_gb, 47.9765625);
  EXPECT_DOUBLE_EQ(cap.free_disk_gb, 500.0);
  // The stored recommendation must equal a fresh computation from the same capacity and the
  // embedded catalog.
  EXPECT_EQ(*after.model_recommendation, mm::recommend::recommend(cap, mm::catalog::ModelCatalog::embedded()));
  EXPECT_EQ(after.model_recommendation->tier, mm::recommend::HardwareTier::T4);

  // The reply is exactly what memory now holds, with the runtime found by running "ollama".
  mm::HardwareProbeResult expected{cap, *after.model_recommendation, true};
  // Comparing the whole serialized text pins the reply to what memory holds, byte for byte.
  EXPECT_EQ(reply.value(), mm::write_hardware_probe_result_json(expected));
  EXPECT_EQ(f.ollama_runs(), 1);

  // No other field changed, and the store file still holds the earlier record.
  auto unchanged = after;
  unchanged.host_capacity.reset();
  unchanged.model_recommendation.reset();
  EXPECT_EQ(unchanged, before);
  // Byte-for-byte equality with the earlier file shows that the probe did not persist anything.
  EXPECT_EQ(read_file(f.app.store->path()), stored);

  // get_settings shows the probe; the store still does not.
  const core::Reply settings = f.call("get_settings");
  ASSERT_TRUE(settings.ok());
  EXPECT_NE(settings.value().find("\"host_capacity\":{\"os\":\"macos\""), std::string::npos);
  // The reply to get_settings comes from memory, while the file still lacks the member.
  EXPECT_EQ(read_file(f.app.store->path()).find("host_capacity"), std::string::npos);
}

TEST(ProbeHardwareCommand, TheSecondProbeReplacesTheFirst) {
  Fixture f;
  ASSERT_TRUE(f.call("probe_hardware").ok());
  // Removing nvidia-smi and shrinking Available to 1048576 KiB (1 GB) checks that the second probe
  // overwrites the first rather than merging with it.
  f.tools.remove("nvidia-smi");
  f.tools.add("df", prints("Filesystem 1K-blocks Used Available Use% Mounted on\n/dev/x 1 1 1048576 1% /\n"));
  ASSERT_TRUE(f.call("probe_hardware").ok());
  const auto after = tallowfinch::state::settings_snapshot(*f.ctx.state);
  EXPECT_DOUBLE_EQ(after.host_capacity->free_disk_gb, 1.0);
  EXPECT_EQ(after.model_recommendation->warm_set.front().id, "llama3.2:3b");  // nothing fits: the fallback
  // Nothing was persisted in this test, and two probes still leave the store file absent.
  EXPECT_FALSE(std::filesystem::exists(f.app.store->path()));
}

TEST(ProbeHardwareCommand, AnOwnRuntimeCountsWithoutAskingOllama) {
  Fixture f;
  // The replacement tool exits 1, so the runtime is reported missing, yet ollama was still run
  // once.
  f.tools.add("ollama", "echo ran >> '" + (f.tools.scratch() / "ollama.log").string() + "'\nexit 1\n");
  core::Reply reply = f.call("probe_hardware");
  ASSERT_TRUE(reply.ok());
  EXPECT_NE(reply.value().find("\"ollama_installed\":false"), std::string::npos);
  EXPECT_EQ(f.ollama_runs(), 1);

  // Once an app runtime address is set, the probe reports installed without running ollama, so the
  // run count stays at 1.
  ASSERT_TRUE(state::set_app_ollama_url("http://127.0.0.1:45678"));
  reply = f.call("probe_hardware");
  ASSERT_TRUE(reply.ok());
  EXPECT_NE(reply.value().find("\"ollama_installed\":true"), std::string::npos);
  EXPECT_EQ(f.ollama_runs(), 1);  // not run again
}

}  // namespace
}  // namespace tallowfinch::models
