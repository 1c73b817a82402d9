// The node commands through their rows: pause and instant-off stay in memory, revocation is saved,
// and the contributing commands are turned away without touching anything.
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "app/command_rows.hpp"
#include "app/context.hpp"
#include "app/setup_hook.hpp"
#include "mesh/node_worker.hpp"
#include "state/app_state.hpp"
#include "state/runtime_slots.hpp"
#include "state/settings_store.hpp"
#include "tf/testing/fake_app.hpp"
#include "tf/testing/log_capture.hpp"
#include "tf/testing/temp_dir.hpp"

namespace tallowfinch::mesh {
namespace {

using tallowfinch::core::Reply;

using tf::testing::FakeApp;
using tf::testing::TempDir;

std::optional<tf::json::Value> stored_settings(FakeApp& app) {
  auto v = app.store->get("settings");
  return v ? *v : std::nullopt;
}

const nightweave_core::crypto::NodeKeys some_keys{std::vector<std::uint8_t>(32, 1), std::vector<std::uint8_t>(32, 2),
                                                  std::vector<std::uint8_t>(32, 3), std::vector<std::uint8_t>(32, 4)};

class NodeCommands : public ::testing::Test {
 protected:
  NodeCommands() {
    parts.app = shared_app;
    parts.state = tallowfinch::state::app_state_new(app.store);
    parts.slots = std::make_shared<tallowfinch::state::RuntimeSlots>();
    parts.state->settings.write([](tallowfinch::state::AppSettings& s) {
      s.keys = some_keys;
      s.consent = {"2026-06-01T08:30:05.123Z", std::nullopt, "2026.06.1"};
    });
  }

  // The application's context on these parts, its tasks run here, at once.
  tallowfinch::app::Context context() {
    return tallowfinch::app::make_context(parts.app, parts.state, parts.slots, tf::testing::inline_executor());
  }
  // Runs a command through the application's table, tasks included (they run here, at once).
  core::Reply call(const std::string& name, const char* args = "{}") {
    const auto ctx = context();
    tallowfinch::core::CommandTable table(ctx.executor, tallowfinch::app::command_rows(ctx));
    std::optional<core::Reply> reply;
    tallowfinch::core::CallArgs call_args;
    call_args.object = tf::json::Value::parse(args);
    EXPECT_TRUE(table.dispatch({name, call_args, [&](core::Reply r) { reply = std::move(r); }})) << name;
    return reply.value_or(tf::err(std::string("no reply")));
  }
  tallowfinch::state::AppSettings settings() { return parts.state->settings.snapshot(); }

  TempDir dir;
  std::shared_ptr<FakeApp> shared_app = std::make_shared<FakeApp>(dir.path());
  FakeApp& app = *shared_app;
  // What the context is built on; a test may swap one before a call.
  struct {
    std::shared_ptr<tallowfinch::core::AppHandle> app;
    std::shared_ptr<tallowfinch::state::AppState> state;
    std::shared_ptr<tallowfinch::state::RuntimeSlots> slots;
  } parts;
};

TEST_F(NodeCommands, PauseAndInstantOffChangeOnlyMemory) {
  core::Reply paused = call("set_paused", R"({"paused":true})");
  ASSERT_TRUE(paused.ok());
  EXPECT_EQ(paused->rfind(R"({"state":"SLEEPING",)", 0), 0u);
  EXPECT_TRUE(settings().policy.user_paused);

  for (bool off : {true, false}) {
    core::Reply r = call("set_instant_off", off ? R"({"off":true})" : R"({"off":false})");
    ASSERT_TRUE(r.ok());
    EXPECT_NE(r->find(R"("keystore_explain":)"), std::string::npos);  // the whole view each time
    EXPECT_EQ(settings().policy.instant_off, off);
  }
  EXPECT_TRUE(call("set_paused", R"({"paused":false})").ok());
  EXPECT_FALSE(settings().policy.user_paused);
  EXPECT_FALSE(std::filesystem::exists(app.store->path()));
  EXPECT_EQ(call("set_paused", "{}").error(),
            "invalid args `paused` for command `set_paused`: command set_paused missing required key paused");
}

TEST_F(NodeCommands, RevokeSavesTheRecordWithoutKeysAndRepliesWithoutThem) {
  core::Reply r = call("revoke_consent");
  ASSERT_TRUE(r.ok()) << r.error();
  auto now = settings();
  ASSERT_TRUE(now.consent.revoked_at.has_value());
  EXPECT_TRUE(now.policy.user_paused);
  EXPECT_EQ(now.keys, some_keys);  // memory keeps the keys
  EXPECT_EQ(r->find("\"keys\""), std::string::npos);
  EXPECT_NE(r->find(*now.consent.revoked_at), std::string::npos);

  auto stored = stored_settings(app);
  ASSERT_TRUE(stored.has_value());
  const auto& saved = *stored;
  EXPECT_FALSE(saved.contains("keys"));
  EXPECT_EQ(saved["consent"]["revoked_at"], *now.consent.revoked_at);
  EXPECT_EQ(saved["policy"]["user_paused"], true);
  EXPECT_NE(call("get_status")->find(R"("consent_active":false)"), std::string::npos);

  // A second revoke keeps the later time only.
  std::string first = *now.consent.revoked_at;
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  ASSERT_TRUE(call("revoke_consent").ok());
  EXPECT_GT(*settings().consent.revoked_at, first);
}

TEST_F(NodeCommands, RevokeWhenTheStoreFailsKeepsTheChangeAndTheNodeStopped) {
  auto worker = std::make_shared<NodeWorker>();
  parts.slots->node_worker = worker;
  // A plain file where the store's folder should be: the save fails.
  std::ofstream(dir.path() / "blocked") << "x";
  auto blocked = std::make_shared<FakeApp>(dir.path() / "blocked");
  const tallowfinch::state::AppSettings before = settings();
  parts.app = blocked;
  parts.state = tallowfinch::state::app_state_new(blocked->store);
  parts.state->settings.replace(before);
  core::Reply r = call("revoke_consent");
  ASSERT_FALSE(r.ok());
  EXPECT_FALSE(r.error().empty());
  EXPECT_TRUE(settings().consent.revoked_at.has_value());
  EXPECT_TRUE(settings().policy.user_paused);
  EXPECT_FALSE(worker->running->get());  // stopped before the save was tried
}

TEST_F(NodeCommands, RevokeWithAWorkerSignalsItAndLeavesItInItsSlot) {
  auto worker = std::make_shared<NodeWorker>();
  parts.slots->node_worker = worker;
  std::thread waiter([&] { worker->shutdown->wait(); });
  while (worker->shutdown->waiting() == 0) std::this_thread::yield();
  ASSERT_TRUE(call("revoke_consent").ok());
  waiter.join();  // woken by the revocation
  EXPECT_FALSE(worker->running->get());
  EXPECT_EQ(parts.slots->node_worker, worker);
}

TEST_F(NodeCommands, SwitchedOffCommandsTouchNothing) {
  auto before = settings();
  for (const char* name : {"grant_consent", "decline_mesh", "auto_join_mesh", "leave_mesh_cmd", "get_mesh_view"}) {
    core::Reply r = call(name);
    ASSERT_FALSE(r.ok()) << name;
    EXPECT_EQ(r.error(), "Contributing idle compute is not available in this version.");
  }
  EXPECT_EQ(settings(), before);
  EXPECT_FALSE(std::filesystem::exists(app.store->path()));
  EXPECT_EQ(parts.slots->node_worker, nullptr);
  EXPECT_EQ(parts.state->agent_port.snapshot(), std::nullopt);
  EXPECT_EQ(*call("contribute_feature_enabled"), "false");
}

TEST_F(NodeCommands, NodeWorkerStartsNothingWhileSwitchedOff) {
  tf::testing::LogCapture log;
  const auto ctx = context();
  mesh_worker_start_task(parts.state, parts.slots, ctx.membership);
  EXPECT_TRUE(log.lines().empty());
  keystore_late_arrival_worker(parts.state, parts.slots, ctx.membership);
  log.stop();
  EXPECT_EQ(log.lines(), std::vector<std::string>{"[tallowfinch] keystore_late_arrival_worker_started\n"});
  EXPECT_EQ(parts.slots->node_worker, nullptr);
  EXPECT_EQ(parts.state->agent_port.snapshot(), std::nullopt);
}

TEST_F(NodeCommands, SetupStartsTheKeystoreReadAfterTheSettingsLoadThenTheWorkerStart) {
  auto stored = tallowfinch::state::fresh_app_settings();
  stored.node_name = "stored";
  ASSERT_TRUE(tallowfinch::state::persist_settings(*app.store, stored).ok());
  std::vector<std::string> order;
  tallowfinch::app::SetupStarts starts{
      [&] { order.push_back("keystore read, node_name=" + parts.state->settings.snapshot().node_name.value_or("")); },
      [&] { order.push_back("node worker start"); },
      /*model_convergence=*/{}, [&] { order.push_back("session refresh"); }};
  tallowfinch::app::setup_app(shared_app, *parts.state, starts);
  EXPECT_EQ(order,
            (std::vector<std::string>{"keystore read, node_name=stored", "node worker start", "session refresh"}));
}

TEST_F(NodeCommands, StopNodeWorker) {
  parts.state->agent_port.replace(std::uint16_t{9100});
  stop_node_worker(*shared_app, *parts.slots, *parts.state);
  EXPECT_EQ(parts.state->agent_port.snapshot(), std::nullopt);

  auto worker = std::make_shared<NodeWorker>();
  parts.slots->node_worker = worker;
  parts.state->agent_port.replace(std::uint16_t{9100});
  stop_node_worker(*shared_app, *parts.slots, *parts.state);
  EXPECT_EQ(parts.slots->node_worker, nullptr);
  EXPECT_FALSE(worker->running->get());
  EXPECT_EQ(parts.state->agent_port.snapshot(), std::nullopt);
}

}  // namespace
}  // namespace tallowfinch::mesh
