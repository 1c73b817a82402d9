// The model commands through the command table, against the stand-in model runtime that
// APP_OLLAMA_URL names for this whole program.
#include <gtest/gtest.h>

#include <thread>

#include "app/command_rows.hpp"
#include "app/context.hpp"
#include "core/command_table.hpp"
#include "fixtures.hpp"
#include "models/commands.hpp"
#include "nightweave_core/agent_server/agent_state.hpp"
#include "nightweave_core/model_manager/download.hpp"
#include "state/app_ollama_url.hpp"
#include "state/node_worker.hpp"
#include "state/settings_store.hpp"
#include "tf_fakes/model_runtime.hpp"

namespace tallowfinch::models {
namespace {

using models_test::EventApp;
using models_test::sample_recommendation;
using models_test::TempDir;
using tallowfinch::core::Reply;
using tf_fakes::FakeModelRuntime;
using tf_fakes::PullScript;
using Ids = std::vector<std::string>;

// Points at the environment's runtime from SetUp to TearDown and is null otherwise. Tests
// dereference it, so they rely on the environment having run.
FakeModelRuntime* g_runtime = nullptr;

// One fake runtime serves the whole test program. Its URL, with a trailing slash, becomes the
// application's model runtime URL once, before any test.
class RuntimeEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    runtime_ = std::make_unique<FakeModelRuntime>();
    g_runtime = runtime_.get();
    // Because this runtime is shared, tags and pull scripts left by one test would leak into the
    // next; Harness resets them.
    ASSERT_TRUE(tallowfinch::state::set_app_ollama_url(runtime_->base_url() + "/"));
  }
  // The pointer is cleared before the runtime is destroyed, so it never refers to a freed object.
  void TearDown() override {
    g_runtime = nullptr;
    runtime_.reset();
  }

 private:
  std::unique_ptr<FakeModelRuntime> runtime_;
};

// Registration happens during static initialisation, before main, and gtest takes ownership of the
// environment. g_env exists only to force that call.
const auto* const g_env = ::testing::AddGlobalTestEnvironment(new RuntimeEnvironment);

// Members are initialised in declaration order, and each depends on an earlier one: the app uses
// dir, state uses the app's store, ctx uses state and slots, and the table uses ctx.
struct Harness {
  TempDir dir;
  std::shared_ptr<EventApp> shared_app = std::make_shared<EventApp>(dir.path());
  EventApp& app = *shared_app;
  std::shared_ptr<tallowfinch::state::AppState> state = tallowfinch::state::app_state_new(shared_app->store);
  std::shared_ptr<tallowfinch::state::RuntimeSlots> slots =
      tallowfinch::state::runtime_slots_new(nullptr, DownloadSession::create());
  // The table answers every row at once, here; the download the command starts runs on the
  // application's blocking pool, as it does in the application.
  const tallowfinch::core::Spawner run_here = [](std::function<void()> job) { job(); };
  const tallowfinch::app::Context ctx =
      tallowfinch::app::make_context(shared_app, state, slots, tallowfinch::core::Executor::pools());
  tallowfinch::core::CommandTable table{tallowfinch::core::Executor(run_here, run_here),
                                        tallowfinch::app::command_rows(ctx)};

  // Clears tags and sets the ok script, as the default and for each id the tests use, undoing what
  // an earlier test set on the shared runtime.
  Harness() {
    g_runtime->set_tags({});
    g_runtime->set_pull_script(PullScript::ok);
    for (const char* id : {"a", "b", "c", "x"}) g_runtime->set_pull_script(id, PullScript::ok);
  }

  // Parses args as JSON and dispatches by name, keeping the reply the row hands back. A refused
  // dispatch fails the test, and a missing reply becomes the error "no reply".
  core::Reply call(const std::string& name, const std::string& args = "{}") {
    std::optional<core::Reply> out;
    EXPECT_TRUE(table.dispatch({name, {*tf::json::parse(args), false}, [&](core::Reply r) { out = std::move(r); }}));
    return out.value_or(tf::err(std::string("no reply")));
  }
};

TEST(StartModelDownload, ChoosesTheIdsOrRefuses) {
  struct Case {
    std::string name;
    bool with_recommendation;
    std::string args;
    core::Reply expected;
  };
  // The sample warm set is a, b, and the optional list is b, c. With optional included, the ids
  // not already present are appended: a, b plus c gives a, b, c, and explicit c, x, x plus b gives
  // c, x, x, b. Explicit ids keep their order and duplicates. A missing modelIds acts like null,
  // and an empty explicit list is refused.
  const std::vector<Case> cases = {
      {"no recommendation", false, R"({"includeOptional":false,"modelIds":null})",
       tf::err(std::string("run hardware probe first"))},
      {"no recommendation, ids given", false, R"({"includeOptional":false,"modelIds":["a"]})",
       tf::err(std::string("run hardware probe first"))},
      {"warm set", true, R"({"includeOptional":false,"modelIds":null})", std::string(R"(["a","b"])")},
      {"warm set, ids missing", true, R"({"includeOptional":false})", std::string(R"(["a","b"])")},
      {"warm and optional", true, R"({"includeOptional":true,"modelIds":null})", std::string(R"(["a","b","c"])")},
      {"explicit with optional", true, R"({"includeOptional":true,"modelIds":["c","x","x"]})",
       std::string(R"(["c","x","x","b"])")},
      {"empty explicit", true, R"({"includeOptional":false,"modelIds":[]})",
       tf::err(std::string("no models selected"))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    if (c.with_recommendation)
      h.state->settings.write(
          [](tallowfinch::state::AppSettings& s) { s.model_recommendation = sample_recommendation(); });
    core::Reply r = h.call("start_model_download", c.args);
    // On a mismatch the message shows the reply's text or its error.
    ASSERT_EQ(r.ok(), c.expected.ok()) << (r.ok() ? *r : r.error());
    if (r.ok()) {
      EXPECT_EQ(*r, *c.expected);
      auto event = h.app.wait_event(1);  // let the download finish before the next case
      ASSERT_TRUE(event);
      EXPECT_EQ(event->first, "models-download-complete");
    } else {
      EXPECT_EQ(r.error(), c.expected.error());
      // A refused command starts no download, so no event is sent.
      EXPECT_TRUE(h.app.events().empty());
    }
  }
}

// With no stored recommendation, the one inside the stored assessment decides the ids.
TEST(StartModelDownload, TheAssessmentsRecommendationCountsWhenNoneIsStored) {
  Harness h;
  h.state->settings.write([](tallowfinch::state::AppSettings& s) {
    s.assessment.emplace();
    s.assessment->recommendation = sample_recommendation();
  });
  core::Reply r = h.call("start_model_download", R"({"includeOptional":false,"modelIds":null})");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, R"(["a","b"])");
  ASSERT_TRUE(h.app.wait_event(1));
}

TEST(StartModelDownload, SuccessSetsAndStoresTheSettingsAndAnnouncesTheIds) {
  Harness h;
  g_runtime->set_tags({"b:latest"});
  h.state->settings.write([](tallowfinch::state::AppSettings& s) { s.model_recommendation = sample_recommendation(); });

  ASSERT_TRUE(h.call("start_model_download", R"({"includeOptional":true,"modelIds":null})").ok());
  auto event = h.app.wait_event(1);
  ASSERT_TRUE(event);
  // b is already installed, so it leads the announced ids, followed by the pulled a and c.
  EXPECT_EQ(*event, (std::pair<std::string, std::string>{"models-download-complete", R"(["b","a","c"])"}));

  auto settings = h.state->settings.snapshot();
  EXPECT_EQ(settings.warm_models, (Ids{"b", "a", "c"}));
  EXPECT_TRUE(settings.models_ready);
  // The settings are written to the store under the "settings" key, and reading them back gives
  // the same warm models and ready flag.
  auto stored = h.app.store->get("settings");
  ASSERT_TRUE(stored.ok() && stored->has_value());
  auto read = tallowfinch::state::app_settings_from_value(**stored);
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(read->warm_models, (Ids{"b", "a", "c"}));
  EXPECT_TRUE(read->models_ready);

  core::Reply status = h.call("get_model_download_status");
  ASSERT_TRUE(status.ok());
  // The status lists only a and c as completed, because b was never pulled.
  EXPECT_EQ(*status, R"({"active":false,"current":null,"completed":["a","c"],"failed":[],"queue":[]})");
}

// A running node worker follows a finished download: its allowlist takes the new warm models and
// its model list what the runtime reports.
TEST(StartModelDownload, ARunningNodeWorkerGetsTheModels) {
  namespace as = nightweave_core::agent_server;
  Harness h;
  g_runtime->set_tags({"b:latest"});
  h.state->settings.write([](tallowfinch::state::AppSettings& s) { s.model_recommendation = sample_recommendation(); });
  auto runtime = std::make_shared<nightweave_core::agent::NodeRuntime>();
  // The signing key comes from a fixed 32-byte seed, so the config builds the same key on every
  // run.
  nightweave_core::agent::AgentConfig config{
      .node_id = "n",
      .box_secret = {},
      .ollama_url = g_runtime->base_url(),
      .trust_class = "self_device",
      .owner_id = "n",
      .customer_id = "",
      .trust_domain = "SELF_DEVICE:n",
      .scheduler_url = std::nullopt,
      .backend_ok = as::default_backend_ok(),
      .kill_notify = as::default_kill_notify(),
      .signing_key = nightweave_core::crypto::SigningKey::from_seed(std::vector<std::uint8_t>(32, 7)).value(),
      .heartbeat_interval_secs = 1.0};
  auto worker = std::make_shared<tallowfinch::state::NodeWorker>();
  worker->agent = std::make_shared<as::AgentState>(
      runtime, nullptr, nightweave_core::model_manager::allowlist::ModelManifest::empty(), std::move(config));
  // Putting the worker in the slots is what lets the finished download task find and update it.
  h.slots->node_worker = worker;

  ASSERT_TRUE(h.call("start_model_download", R"({"includeOptional":false,"modelIds":null})").ok());
  ASSERT_TRUE(h.app.wait_event(1));
  const auto allowlist = worker->agent->allowlist_copy();
  // The allowlist is built from the warm ids, installed ones first. The runtime's model list takes
  // the tag names as the runtime reports them.
  EXPECT_EQ(allowlist, nightweave_core::model_manager::download::manifest_from_models({"b", "a"}));
  EXPECT_EQ(runtime->snapshot().models, (Ids{"b:latest", "a:latest"}));
}

TEST(StartModelDownload, FailureLeavesTheSettingsAndTheStoreAsTheyWere) {
  Harness h;
  g_runtime->set_pull_script("b", PullScript::status404);
  h.state->settings.write([](tallowfinch::state::AppSettings& s) {
    s.model_recommendation = sample_recommendation();
    s.warm_models = {"older"};
    s.models_ready = true;
  });

  ASSERT_TRUE(h.call("start_model_download", R"({"includeOptional":false,"modelIds":null})").ok());
  auto event = h.app.wait_event(1);
  ASSERT_TRUE(event);
  EXPECT_EQ(*event, (std::pair<std::string, std::string>{"models-download-error",
                                                         R"("ollama pull failed: status 404 Not Found")"}));
  auto settings = h.state->settings.snapshot();
  EXPECT_EQ(settings.warm_models, Ids{"older"});
  EXPECT_TRUE(settings.models_ready);
  // The store file was never written before this point, and a failed download does not create it.
  EXPECT_FALSE(std::filesystem::exists(h.app.store->path()));

  core::Reply status = h.call("get_model_download_status");
  ASSERT_TRUE(status.ok());
  // a finished before b failed, and nothing remains queued because the warm set holds only a and
  // b.
  EXPECT_EQ(*status, R"({"active":false,"current":{"model_id":"b","status":"failed","completed":0,"total":0,)"
                     R"("percent":0.0,"message":"ollama pull failed: status 404 Not Found"},"completed":["a"],)"
                     R"("failed":["b"],"queue":[]})");
}

// An id without a tag matches any listed tag of that name: "a" matches "a:latest" and "b" matches
// "b:7b". Nothing is missing, so no pull starts.
TEST(StartModelDownload, AllInstalledSucceedsAtOnceWithoutTouchingTheStatus) {
  Harness h;
  g_runtime->set_tags({"a:latest", "b:7b"});
  h.state->settings.write([](tallowfinch::state::AppSettings& s) { s.model_recommendation = sample_recommendation(); });
  ASSERT_TRUE(h.call("start_model_download", R"({"includeOptional":false,"modelIds":null})").ok());
  auto event = h.app.wait_event(1);
  ASSERT_TRUE(event);
  EXPECT_EQ(event->second, R"(["a","b"])");
  EXPECT_TRUE(h.state->settings.snapshot().models_ready);
  // The session still equals a default-constructed status, because a run with nothing missing does
  // not touch it.
  EXPECT_EQ(h.slots->download_session->status(), nightweave_core::model_manager::download::ModelDownloadStatus{});
}

TEST(CancelModelDownload, StopsAStalledPullAndTheTaskReportsIt) {
  Harness h;
  g_runtime->set_pull_script("a", PullScript::stall);
  h.state->settings.write([](tallowfinch::state::AppSettings& s) { s.model_recommendation = sample_recommendation(); });
  std::mutex m;
  std::condition_variable cv;
  bool stalled = false;
  // The observer runs on the download's thread and signals once a progress line reports 500
  // completed, which is the point where the stall script stops sending.
  h.slots->download_session->set_observer_for_tests([&](const auto& s) {
    if (s.current && s.current->completed == 500) {
      std::lock_guard lock(m);
      stalled = true;
      cv.notify_all();
    }
  });
  ASSERT_TRUE(h.call("start_model_download", R"({"includeOptional":false,"modelIds":null})").ok());
  {
    std::unique_lock lock(m);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return stalled; }));
  }
  core::Reply r = h.call("cancel_model_download");
  ASSERT_TRUE(r.ok());
  // The cancel command's reply is the JSON null.
  EXPECT_EQ(*r, "null");
  auto event = h.app.wait_event(1);
  ASSERT_TRUE(event);
  EXPECT_EQ(*event, (std::pair<std::string, std::string>{"models-download-error", R"("download cancelled")"}));
  EXPECT_FALSE(h.state->settings.snapshot().models_ready);
  auto status = h.slots->download_session->status();
  EXPECT_EQ(status.current->status, nightweave_core::model_manager::download::ModelPullState::cancelled);
  // The cancelled model a returns to the queue ahead of b, which never started.
  EXPECT_EQ(status.queue, (Ids{"a", "b"}));
}

// The page's cancel reaches only the page's download; the exit's cancel reaches the launch-time
// convergence's too.
TEST(CancelModelDownload, ThePageCancelsItsOwnDownloadAndTheExitCancelsBoth) {
  // The page's cancel sets only download_session's flag. reset_cancel clears it, so the later
  // checks show that cancel_model_downloads sets both flags.
  Harness h;
  ASSERT_TRUE(h.call("cancel_model_download").ok());
  EXPECT_TRUE(h.slots->download_session->cancel_requested());
  EXPECT_FALSE(h.slots->convergence_session->cancel_requested());
  h.slots->download_session->reset_cancel();
  cancel_model_downloads(*h.slots);
  EXPECT_TRUE(h.slots->download_session->cancel_requested());
  EXPECT_TRUE(h.slots->convergence_session->cancel_requested());
}

TEST(ModelDownloadTask, WaitsForTheSettingsExchangeSoALoadCannotUndoIt) {
  Harness h;
  auto session = DownloadSession::create();
  // Holding store_mutex makes the task wait at the point where it would change the settings, while
  // its pull still runs.
  std::unique_lock exchange(h.state->store_mutex);  // as a load in progress holds it
  std::thread task([&] { model_download_task(h.app, session, h.state, h.slots, {"x"}, g_runtime->base_url()); });
  // The pull finishes; the settings change waits for the exchange.
  while (session->status().completed != Ids{"x"}) std::this_thread::yield();
  EXPECT_FALSE(h.state->settings.snapshot().models_ready);
  // This replacement lands while the task is blocked. After the unlock the task's change is
  // applied on top of it, so the warm models and ready flag below are not lost.
  h.state->settings.replace(tallowfinch::state::fresh_app_settings());  // the load's replacement
  exchange.unlock();
  task.join();
  EXPECT_EQ(h.state->settings.snapshot().warm_models, Ids{"x"});
  EXPECT_TRUE(h.state->settings.snapshot().models_ready);
  // Exactly one event is sent even though the task had to wait.
  EXPECT_EQ(h.app.events().size(), 1u);
}

// With "llama3.2:latest" installed, id "llama3.2" is marked installed and "llama3.2:3b" is not.
// "c" counts as installed through "c:1".
TEST(ListModelInventory, MarksInstalledRowsByTheMatchingRule) {
  Harness h;
  g_runtime->set_tags({"llama3.2:latest", "c:1"});
  auto rec = sample_recommendation();
  rec.warm_set = {models_test::model("llama3.2", 2.0, "write"), models_test::model("llama3.2:3b", 2.0, "write")};
  h.state->settings.write([&](tallowfinch::state::AppSettings& s) { s.model_recommendation = rec; });
  // The callback supplies a fresh recommendation only when none is stored, so here it must never
  // be called.
  auto inventory = list_model_inventory_impl(h.state->settings.snapshot(), tallowfinch::state::ollama_base_url(), [] {
    ADD_FAILURE() << "a recommendation is in force";
    return sample_recommendation();
  });
  core::Reply through_table = h.call("list_model_inventory");
  ASSERT_TRUE(through_table.ok()) << through_table.error();
  // The table's reply is the same JSON as a direct call.
  EXPECT_EQ(*through_table, tallowfinch::core::reply_json(inventory).value());
  EXPECT_EQ(tallowfinch::core::reply_json(inventory).value(),
            R"({"installed":["llama3.2:latest","c:1"],"recommended":[)"
            R"({"id":"llama3.2","role_hint":"write","download_size_gb":2.0,"installed":true},)"
            R"({"id":"llama3.2:3b","role_hint":"write","download_size_gb":2.0,"installed":false}],"optional":[)"
            R"({"id":"b","role_hint":"embed","download_size_gb":2.0,"installed":false},)"
            R"({"id":"c","role_hint":"code","download_size_gb":4.0,"installed":true}]})");
}

TEST(ListModelInventory, UnreachableRuntimeAndNoRecommendation) {
  std::string gone_url;
  {
    FakeModelRuntime gone;
    gone_url = gone.base_url();
  }
  int fresh_calls = 0;
  // With no stored recommendation, the callback is called exactly once. The listing failure leaves
  // installed empty and every row not installed.
  auto inventory = list_model_inventory_impl(tallowfinch::state::fresh_app_settings(), gone_url, [&] {
    ++fresh_calls;
    return sample_recommendation();
  });
  EXPECT_EQ(fresh_calls, 1);
  EXPECT_TRUE(inventory.installed.empty());
  ASSERT_EQ(inventory.recommended.size(), 2u);
  ASSERT_EQ(inventory.optional.size(), 2u);
  for (const auto& item : inventory.recommended) EXPECT_FALSE(item.installed);
  for (const auto& item : inventory.optional) EXPECT_FALSE(item.installed);
  EXPECT_EQ(inventory.recommended[0], (ModelInventoryItem{"a", "write", 1.5, false}));

  // A stored recommendation is used as it is.
  auto settings = tallowfinch::state::fresh_app_settings();
  settings.model_recommendation = sample_recommendation();
  // A stored recommendation is taken as it is: with its warm set cut to one, only one recommended
  // row appears and the callback is not called again.
  settings.model_recommendation->warm_set.resize(1);
  auto stored = list_model_inventory_impl(settings, gone_url, [&] {
    ++fresh_calls;
    return sample_recommendation();
  });
  EXPECT_EQ(fresh_calls, 1);
  EXPECT_EQ(stored.recommended.size(), 1u);
}

}  // namespace
}  // namespace tallowfinch::models
