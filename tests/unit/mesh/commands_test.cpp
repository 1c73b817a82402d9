// The node commands through their rows: pause and instant-off stay in memory, revocation is saved,
// and the contributing commands are turned away without touching anything. A user's stop answers
// (a leave begins) while every thread of the blocking pool is held.
#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "app/command_rows.hpp"
#include "app/context.hpp"
#include "app/setup_hook.hpp"
#include "auth/session_store.hpp"
#include "core/worker_pool.hpp"
#include "mesh/node_worker.hpp"
#include "nightweave_core/agent/node_runtime.hpp"
#include "nightweave_core/model_manager/download.hpp"
#include "state/app_state.hpp"
#include "state/runtime_slots.hpp"
#include "state/settings_store.hpp"
#include "tf/testing/fake_app.hpp"
#include "tf/testing/held_calls.hpp"
#include "tf/testing/log_capture.hpp"
#include "tf/testing/temp_dir.hpp"
#include "tf/testing/wait.hpp"
#include "tf_fakes/secret_store.hpp"

namespace tallowfinch::mesh {
namespace {

using tallowfinch::core::Reply;
using namespace std::chrono_literals;

using tf::testing::FakeApp;
using tf::testing::TempDir;

// Gives nullopt when the store returns nothing for "settings", otherwise the value it holds.
std::optional<tf::json::Value> stored_settings(FakeApp& app) {
  auto v = app.store->get("settings");
  return v ? *v : std::nullopt;
}

// Four 32-byte vectors with different fill bytes, so a swapped or lost key shows up in equality
// checks.
const nightweave_core::crypto::NodeKeys some_keys{std::vector<std::uint8_t>(32, 1), std::vector<std::uint8_t>(32, 2),
                                                  std::vector<std::uint8_t>(32, 3), std::vector<std::uint8_t>(32, 4)};

// Each test starts with keys and a consent record set in memory, so commands that need them can
// run.
class NodeCommands : public ::testing::Test {
 protected:
  NodeCommands() {
    parts.app = shared_app;
    parts.state = tallowfinch::state::app_state_new(app.store);
    parts.slots = std::make_shared<tallowfinch::state::RuntimeSlots>();
    // This write changes memory only: PauseAndInstantOff later finds no store file on disk.
    parts.state->settings.write([](tallowfinch::state::AppSettings& s) {
      s.keys = some_keys;
      s.consent = {"2026-06-01T08:30:05.123Z", std::nullopt, "2026.06.1"};
    });
  }

  // The application's context on these parts, its tasks run here, at once.
  tallowfinch::app::Context context() {
    // Rebuilt from the current parts on every call, so swapping a part before call() takes effect.
    return tallowfinch::app::make_context(parts.app, parts.state, parts.slots, tf::testing::inline_executor());
  }
  // Runs a command through the application's table, tasks included (they run here, at once).
  core::Reply call(const std::string& name, const char* args = "{}") {
    const auto ctx = context();
    tallowfinch::core::CommandTable table(ctx.executor, tallowfinch::app::command_rows(ctx));
    std::optional<core::Reply> reply;
    tallowfinch::core::CallArgs call_args;
    call_args.object = tf::json::Value::parse(args);
    // dispatch returns false when it does not accept the command. With the inline executor the
    // reply is set before dispatch returns; if it is not, the call yields "no reply".
    EXPECT_TRUE(table.dispatch({name, call_args, [&](core::Reply r) { reply = std::move(r); }})) << name;
    return reply.value_or(tf::err(std::string("no reply")));
  }
  tallowfinch::state::AppSettings settings() { return parts.state->settings.snapshot(); }

  TempDir dir;
  // The fake app is rooted in the test's temporary folder; app is a plain reference to the same
  // object.
  std::shared_ptr<FakeApp> shared_app = std::make_shared<FakeApp>(dir.path());
  FakeApp& app = *shared_app;
  // What the context is built on; a test may swap one before a call.
  struct {
    std::shared_ptr<tallowfinch::core::AppHandle> app;
    std::shared_ptr<tallowfinch::state::AppState> state;
    std::shared_ptr<tallowfinch::state::RuntimeSlots> slots;
  } parts;
};

// Pausing replies with a view that begins with the SLEEPING state, and each instant-off change
// replies with the whole view. Neither writes the store file. A missing "paused" argument is
// refused with the table's message.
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

// Revocation pauses the node and saves consent and policy to the store without the keys; memory
// keeps the keys, and the reply leaves them out.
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
  // The 2 ms pause makes the second timestamp differ from the first even at millisecond
  // resolution; the check compares the texts.
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  ASSERT_TRUE(call("revoke_consent").ok());
  EXPECT_GT(*settings().consent.revoked_at, first);
}

// Rooting the fake app at a regular file makes the save fail. Revocation still reports an error,
// keeps the change in memory, and has already stopped the worker.
TEST_F(NodeCommands, RevokeWhenTheStoreFailsKeepsTheChangeAndTheNodeStopped) {
  auto worker = std::make_shared<NodeWorker>();
  parts.slots->node_worker = worker;
  // A plain file where the store's folder should be: the save fails.
  std::ofstream(dir.path() / "blocked") << "x";
  auto blocked = std::make_shared<FakeApp>(dir.path() / "blocked");
  const tallowfinch::state::AppSettings before = settings();
  parts.app = blocked;
  parts.state = tallowfinch::state::app_state_new(blocked->store);
  // The new state gets the earlier settings, so revocation has keys and consent to work with.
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
  // The loop spins until the waiter is actually blocked, so the signal cannot arrive before the
  // wait starts; the join then proves that revocation woke it.
  std::thread waiter([&] { worker->shutdown->wait(); });
  while (worker->shutdown->waiting() == 0) std::this_thread::yield();
  ASSERT_TRUE(call("revoke_consent").ok());
  waiter.join();  // woken by the revocation
  EXPECT_FALSE(worker->running->get());
  EXPECT_EQ(parts.slots->node_worker, worker);
}

// With contributing switched off, each of these commands returns the same error and changes no
// settings, file, worker slot or agent port.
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

// Starting the mesh worker logs nothing and starts nothing. The late-arrival worker logs exactly
// one start line and also leaves the worker slot and the port empty.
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

// The keystore read sees the stored node_name, which proves it runs after settings are loaded; the
// worker start and the session refresh follow in that order. The empty model_convergence start is
// skipped.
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

// With no worker, only the agent port is cleared. With a worker, it is also stopped and removed
// from its slot.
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

// On pools sized as the process's, every thread of the blocking pool held in a mesh view's node
// list (as when the scheduler is slow): each command a user stops something with still answers,
// and a leave begins before its row returns: the file already says not joined with start at login
// off while its heartbeat is held on a thread of its own; then it answers.
TEST_F(NodeCommands, StopsAnswerWhileEveryBlockingThreadIsHeld) {
  tallowfinch::core::WorkerPool tasks(2), blocking(8), waits(4);
  const tallowfinch::core::Executor executor = tallowfinch::core::executor_over(tasks, blocking, waits);
  // Real slots with a node runtime and a download session, so cancel_model_download has a session
  // to mark.
  parts.slots = tallowfinch::state::runtime_slots_new(
      std::make_shared<nightweave_core::agent::NodeRuntime>(),
      std::make_shared<nightweave_core::model_manager::download::DownloadSession>());
  // A joined node with autostart on, saved to the store, so the leave has state in memory and on
  // disk to undo.
  auto joined = settings();
  joined.joined = true;
  joined.node_id = "node-7";
  joined.enroll_token = "enroll-7";
  joined.autostart = true;
  joined.keys = nightweave_core::crypto::NodeKeys::generate();
  parts.state->settings.replace(joined);
  ASSERT_TRUE(tallowfinch::state::persist_settings(*app.store, joined).ok());

  auto secrets = std::make_shared<tf_fakes::MemorySecretStore>();
  // A session in the fake secret store, so logout has something to remove.
  ASSERT_TRUE(auth::write_keychain_session(*secrets, {"u-1", "o-1", "access", "refresh"}).ok());
  auth::AuthDeps auth_deps;
  auth_deps.secrets = secrets;
  auth_deps.executor = executor;
  auto viewing = std::make_shared<tf::testing::HeldCalls>();
  auto beating = std::make_shared<tf::testing::HeldCalls>();
  auto ctx = tallowfinch::app::make_context(parts.app, parts.state, parts.slots, executor);
  ctx.sessions = std::make_shared<auth::SessionService>(auth_deps);
  auto deps = std::make_shared<MembershipDeps>(*ctx.membership);
  // Contributing is switched on here, so the view and the leave reach these deps instead of the
  // switched-off error.
  deps->contribute_enabled = true;
  deps->now_text = [] { return std::string("2026-06-01T09:00:00.000Z"); };
  // Each node-list fetch stays held in `viewing` until released, then fails.
  deps->fetch_node_list =
      [viewing](const std::string&) -> tf::Result<std::vector<tf::json::Value>, nightweave_core::mesh::MeshGuardError> {
    viewing->enter();
    return tf::err(nightweave_core::mesh::MeshGuardError::response_invalid);
  };
  // Each heartbeat stays held in `beating` until released, then succeeds.
  deps->send_heartbeat = [beating](const std::string&, const std::string&,
                                   const nightweave_core::mesh::NodeHeartbeat&) -> tf::Status<std::string> {
    beating->enter();
    return tf::Unit{};
  };
  ctx.membership = deps;
  const tallowfinch::core::CommandTable table(executor, tallowfinch::app::command_rows(ctx));
  // Whatever else fails, nothing is left held when the test ends.
  struct ReleaseAtEnd {
    std::shared_ptr<tf::testing::HeldCalls> a, b;
    // Releases both holds even when an ASSERT ends the test early, so no pool thread is left
    // blocked.
    ~ReleaseAtEnd() {
      a->release();
      b->release();
    }
  } release_at_end{viewing, beating};

  std::atomic<int> views_answered{0};
  // Eight view requests occupy all eight blocking threads; the asserts confirm that none is idle.
  for (int i = 0; i < 8; ++i) {
    ASSERT_TRUE(table.dispatch({"get_mesh_view", {}, [&](Reply) { ++views_answered; }}));
  }
  ASSERT_TRUE(viewing->all_inside(8));
  ASSERT_EQ(blocking.threads(), 8u);
  ASSERT_EQ(blocking.idle(), 0u);

  auto dispatch = [&](const char* name, const char* args) {
    // The promise is shared so that the reply callback owns it even after this lambda returns.
    auto answered = std::make_shared<std::promise<Reply>>();
    tallowfinch::core::CallArgs call_args;
    call_args.object = tf::json::Value::parse(args);
    EXPECT_TRUE(table.dispatch({name, call_args, [answered](Reply r) { answered->set_value(std::move(r)); }}));
    return answered->get_future();
  };
  // The answer, waited for only against a hang: a stop queued behind the held pool never comes.
  auto answer_of = [](std::future<Reply>& answer) -> Reply {
    // The 30 s wait only guards against a hang; a reply that is queued behind the held pool would
    // never arrive.
    if (answer.wait_for(30s) != std::future_status::ready) return tf::err(std::string("no answer"));
    return answer.get();
  };

  // The leave: begun when its row returns, its heartbeat out on a thread of its own.
  auto leaving = dispatch("leave_mesh_cmd", "{}");
  // Before the heartbeat is released, the store already says not joined, with node_id null and
  // autostart off, and the autostart facility has been called once with "disable".
  const auto marked = stored_settings(app);
  ASSERT_TRUE(marked.has_value());
  EXPECT_EQ((*marked)["joined"], false);
  EXPECT_TRUE((*marked)["node_id"].is_null());
  EXPECT_EQ((*marked)["autostart"], false);
  EXPECT_EQ(app.autostart_facility.calls, std::vector<std::string>{"disable"});
  ASSERT_TRUE(beating->all_inside(1));
  beating->release();
  auto left = answer_of(leaving);
  ASSERT_TRUE(left.ok()) << left.error();
  // Once its heartbeat is released, the leave replies "null" and memory agrees with the file.
  EXPECT_EQ(*left, "null");
  EXPECT_FALSE(settings().joined);
  EXPECT_FALSE(settings().node_id);

  struct Stop {
    const char* name;
    const char* args;
    std::function<bool()> done;
  };
  // Each stop command is paired with a check that its effect has happened.
  const std::vector<Stop> stops = {
      {"decline_mesh", "{}", [&] { return settings().consent.revoked_at.has_value(); }},
      {"revoke_consent", "{}", [&] { return settings().policy.user_paused; }},
      {"set_paused", R"({"paused":false})", [&] { return !settings().policy.user_paused; }},
      {"set_instant_off", R"({"off":true})", [&] { return settings().policy.instant_off; }},
      {"cancel_model_download", "{}", [&] { return parts.slots->download_session->cancel_requested(); }},
      {"logout", "{}", [&] { return !auth::read_keychain_session(*secrets).has_value(); }},
  };
  for (const auto& stop : stops) {
    SCOPED_TRACE(stop.name);
    auto answer = dispatch(stop.name, stop.args);
    auto reply = answer_of(answer);
    ASSERT_TRUE(reply.ok()) << reply.error();
    EXPECT_TRUE(stop.done());
  }

  // Every one of them came while the views were held; released, the views answer.
  EXPECT_EQ(views_answered, 0);
  viewing->release();
  // After release, all eight held views reply.
  EXPECT_TRUE(tf::testing::eventually([&] { return views_answered == 8; }, 30s));
}

}  // namespace
}  // namespace tallowfinch::mesh
