// The launch-time convergence against the stand-in model runtime, with a measured host and a
// small catalog given by the test: its family rule at work, its exact lines and its settings.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "models/convergence.hpp"
#include "state/app_state.hpp"
#include "tf/testing/log_capture.hpp"
#include "tf_fakes/model_runtime.hpp"

namespace tallowfinch::models {
namespace {

using nightweave_core::model_manager::catalog::ModelCatalog;
using nightweave_core::model_manager::catalog::ModelEntry;
using nightweave_core::model_manager::probe::GpuClass;
using nightweave_core::model_manager::probe::HostCapacity;
using tf_fakes::FakeModelRuntime;
using tf_fakes::PullScript;
using Ids = std::vector<std::string>;

// Only RAM and free disk vary between hosts. Everything else is fixed to one Linux machine with 8
// CPU cores and no GPU.
HostCapacity host(double ram, double free_disk) {
  HostCapacity c;
  c.os = "linux";
  c.cpu_cores = 8;
  c.total_ram_gb = ram;
  c.free_disk_gb = free_disk;
  c.gpu_class = GpuClass::cpu_only;
  c.gpu_count = 1;
  return c;
}

ModelEntry entry(std::string id) {
  // Every entry is an ollama model listed in all five tiers, so no tier can exclude it.
  return {std::move(id), "ollama", 1.0, 1.0, 0.0, false, "write", {"T0", "T1", "T2", "T3", "T4"}};
}

// Every tier warms the given ids.
ModelCatalog catalog_warming(const Ids& warm) {
  ModelCatalog c;
  c.version = "test";
  for (const auto& id : warm) c.models.push_back(entry(id));
  // Each tier gets the same warm set and no optional models, so the tier a host lands in changes
  // only the logged tier name.
  for (const char* tier : {"T0", "T1", "T2", "T3", "T4"}) {
    c.tier_warm_sets[tier] = warm;
    c.tier_optional[tier] = {};
  }
  return c;
}

struct Run {
  std::vector<std::string> lines;
  tallowfinch::state::AppSettings settings;
};

// The state has no store, so settings changes stay in memory. LogCapture collects every line
// written while convergence runs. The source lambdas capture by reference, which is valid only for
// the length of this call.
Run converge(const std::string& base_url, const HostCapacity& capacity, const Ids& warm) {
  auto state = tallowfinch::state::app_state_new(nullptr);
  tf::testing::LogCapture logs;
  ConvergenceSources sources;
  sources.probe_host = [&] { return capacity; };
  sources.catalog = [&] { return catalog_warming(warm); };
  converge_models_at_launch(base_url, state, sources);
  return {logs.lines(), state->settings.snapshot()};
}

TEST(Convergence, NothingToPullWithTwoFamiliesInstalled) {
  FakeModelRuntime rt;
  rt.set_tags({"llama3.2:3b", "qwen2.5:7b"});
  // 16.4 GB of RAM puts this host in tier T0. The warm model is already installed, and two
  // families are present, so only the "nothing to pull" line is logged and the settings stay
  // fresh.
  auto run = converge(rt.base_url(), host(16.4, 100), {"llama3.2:3b"});
  EXPECT_EQ(run.lines, Ids{"[tallowfinch] models: converged (2 installed, tier T0) — nothing to pull\n"});
  EXPECT_EQ(run.settings, tallowfinch::state::fresh_app_settings());
  EXPECT_TRUE(rt.pulled().empty());
}

TEST(Convergence, OneFamilyPlannedAddsTheSecondAndPullsIt) {
  FakeModelRuntime rt;
  rt.set_tags({"llama3.2:1b"});
  // The log rounds the figures: 16.4 shows as 16 and 99.5 as 100. The family list is built from
  // the installed "llama3.2:1b" and the planned "llama3.2:3b", so both are llama3.2 and a qwen2.5
  // model is added.
  auto run = converge(rt.base_url(), host(16.4, 99.5), {"llama3.2:3b"});
  EXPECT_EQ(run.lines,
            (Ids{"[tallowfinch] models: only one family present ([\"llama3.2\", \"llama3.2\"]) — adding qwen2.5:1.5b "
                 "so independent review is possible at all\n",
                 "[tallowfinch] models: host 16 GB RAM / 100 GB free disk / tier T0 → pulling 2 missing: "
                 "[\"llama3.2:3b\", \"qwen2.5:1.5b\"]\n",
                 "[tallowfinch] models: pulled 2 — now 3 installed across 2 families {\"llama3.2\", \"qwen2.5\"}\n"}));
  EXPECT_EQ(rt.pulled(), (Ids{"llama3.2:3b", "qwen2.5:1.5b"}));
  // The runtime's tags as listed after the pull, in memory only.
  EXPECT_EQ(run.settings.warm_models, (Ids{"llama3.2:1b", "llama3.2:3b", "qwen2.5:1.5b"}));
  EXPECT_TRUE(run.settings.models_ready);
}

TEST(Convergence, StillOneFamilyAfterThePullWarns) {
  FakeModelRuntime rt;
  // 8 GB of RAM gives tier T1, and 5.9 GB of disk is logged as 6. No second family fits, so only
  // the warm model is pulled and the warning follows.
  auto run = converge(rt.base_url(), host(8, 5.9), {"llama3.2:3b"});  // budget 0.9: no second family
  EXPECT_EQ(run.lines,
            (Ids{"[tallowfinch] models: host 8 GB RAM / 6 GB free disk / tier T1 → pulling 1 missing: "
                 "[\"llama3.2:3b\"]\n",
                 "[tallowfinch] models: pulled 1 — now 1 installed across 1 family {\"llama3.2\"}\n",
                 "[tallowfinch] models: WARNING still only one family — independent review cannot run on this "
                 "machine until a second family is present\n"}));
  EXPECT_EQ(run.settings.warm_models, Ids{"llama3.2:3b"});
  EXPECT_TRUE(run.settings.models_ready);
}

TEST(Convergence, PullFailureIsLoggedAndChangesNothing) {
  FakeModelRuntime rt;
  // The installed qwen2.5 model and the planned llama3.2 already make two families, so no family
  // line is logged. The pull then fails, the error's text appears in the log line, and the
  // settings keep their fresh values.
  rt.set_tags({"qwen2.5:7b"});
  rt.set_pull_script(PullScript::error_line);
  auto run = converge(rt.base_url(), host(16, 50), {"llama3.2:3b"});
  EXPECT_EQ(run.lines,
            (Ids{"[tallowfinch] models: host 16 GB RAM / 50 GB free disk / tier T1 → pulling 1 missing: "
                 "[\"llama3.2:3b\"]\n",
                 "[tallowfinch] models: pull failed (ollama pull failed: pull model manifest: file does not exist) — "
                 "the app still works with what is installed; convergence retries on next launch\n"}));
  EXPECT_EQ(run.settings, tallowfinch::state::fresh_app_settings());
}

// The convergence pulls on the session it is given, so the exit can stop a stalled pull.
TEST(Convergence, ACancelOfItsSessionStopsAStalledPull) {
  FakeModelRuntime rt;
  rt.set_tags({"qwen2.5:7b"});
  rt.set_pull_script(PullScript::stall);
  auto state = tallowfinch::state::app_state_new(nullptr);
  tf::testing::LogCapture logs;
  ConvergenceSources sources;
  sources.probe_host = [] { return host(16, 50); };
  sources.catalog = [] { return catalog_warming({"llama3.2:3b"}); };
  // The session passed in is the one the pull runs on, so cancelling it from the test reaches the
  // stalled transfer.
  sources.session = nightweave_core::model_manager::download::DownloadSession::create();
  std::mutex m;
  std::condition_variable cv;
  bool stalled = false;
  sources.session->set_observer_for_tests([&](const auto& s) {
    if (s.current && s.current->completed == 500) {
      std::lock_guard lock(m);
      stalled = true;
      cv.notify_all();
    }
  });
  std::thread run([&] { converge_models_at_launch(rt.base_url(), state, sources); });
  {
    std::unique_lock lock(m);
    EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return stalled; }));
  }
  sources.session->request_cancel();
  run.join();
  const auto lines = logs.lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(),
            "[tallowfinch] models: pull failed (download cancelled) — the app still works with what is installed; "
            "convergence retries on next launch\n");
  EXPECT_EQ(state->settings.snapshot(), tallowfinch::state::fresh_app_settings());
}

// A quit while the host is probed (the exit cancels the session while a hardware tool runs): the
// runtime, which goes with the quit, is asked nothing more and nothing is pulled.
TEST(Convergence, AQuitDuringTheProbeAsksTheRuntimeNothing) {
  FakeModelRuntime rt;
  auto state = tallowfinch::state::app_state_new(nullptr);
  tf::testing::LogCapture logs;
  ConvergenceSources sources;
  sources.session = nightweave_core::model_manager::download::DownloadSession::create();
  // The cancel arrives while the host is being probed. Convergence checks for it after the probe
  // returns and stops before the first request, so the runtime records none.
  sources.probe_host = [&] {
    sources.session->request_cancel();
    return host(16, 50);
  };
  sources.catalog = [] { return catalog_warming({"llama3.2:3b"}); };
  converge_models_at_launch(rt.base_url(), state, sources);
  EXPECT_EQ(logs.lines(), Ids{"[tallowfinch] models: convergence stopped — the application is quitting\n"});
  EXPECT_TRUE(rt.requests().empty());
  EXPECT_EQ(state->settings.snapshot(), tallowfinch::state::fresh_app_settings());
}

TEST(Convergence, UnreachableRuntimeCountsEveryWarmModelMissing) {
  std::string gone_url;
  {
    FakeModelRuntime gone;
    gone_url = gone.base_url();
  }
  // A failing listing counts as nothing installed, so both warm models are missing. Being two
  // families, they need no added model, and the pull fails at the first one with the send error.
  auto run = converge(gone_url, host(16, 50), {"llama3.2:3b", "qwen2.5:7b"});
  ASSERT_EQ(run.lines.size(), 2u);
  EXPECT_EQ(run.lines[0],
            "[tallowfinch] models: host 16 GB RAM / 50 GB free disk / tier T1 → pulling 2 missing: "
            "[\"llama3.2:3b\", \"qwen2.5:7b\"]\n");
  EXPECT_EQ(run.lines[1], "[tallowfinch] models: pull failed (http error: error sending request for url (" + gone_url +
                              "/api/pull)) — the app still works with what is installed; convergence retries on "
                              "next launch\n");
  EXPECT_EQ(run.settings, tallowfinch::state::fresh_app_settings());
}

}  // namespace
}  // namespace tallowfinch::models
