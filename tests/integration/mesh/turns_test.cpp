// Membership flows that overlap: a revoke, leave or decline arriving while a start, re-arm or join
// is held at a real call site of its dependencies. Afterwards the node is in the state that the
// last reply described: running flag, slot, agent port, listener, record, settings file and the
// scheduler's view.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "app/commands.hpp"
#include "membership_world.hpp"
#include "mesh/consent.hpp"
#include "mesh/join.hpp"
#include "mesh/leave.hpp"
#include "mesh/node_status.hpp"
#include "state/settings_store.hpp"
#include "tf/http.hpp"
#include "tf/testing/files.hpp"
#include "tf/testing/log_capture.hpp"
#include "tf/testing/wait.hpp"
#include "tf_fakes/job_client.hpp"
#include "tf_fakes/model_runtime.hpp"

namespace mesh_test {
namespace {

using mesh::JoinResult;

// GET on the agent; the body of a 200 answer, none otherwise (nothing listening included).
std::optional<tf::json::Value> agent_get(std::uint16_t port, const std::string& path) {
  tf::http::Request r;
  r.url = "http://127.0.0.1:" + std::to_string(port) + path;
  r.timeout = std::chrono::seconds(5);
  auto got = tf::http::send(r);
  if (!got || got->status != 200) return std::nullopt;
  auto body = tf::json::parse(got->body);
  if (!body) return std::nullopt;
  return std::move(body).value();
}

bool listening(std::uint16_t port) { return agent_get(port, "/health").has_value(); }

bool backend_ok(std::uint16_t port) {
  auto health = agent_get(port, "/v1/health");
  return health && (*health)["backend_ok"] == true;
}

std::string settings_file(World& w) {
  const auto path = w.dir.path() / "tallowfinch.settings.json";
  return std::filesystem::is_regular_file(path) ? tf::testing::read_file(path) : std::string();
}

// A flow on its own thread, held by `hold`; released and waited for at the latest when this ends,
// so that a failed assertion never leaves it blocked.
template <class R>
struct Running {
  Hold& hold;
  std::future<R> result;
  ~Running() {
    hold.release();
    if (result.valid()) result.wait();
  }
  R get() {
    hold.release();
    return result.get();
  }
};

template <class F>
auto run_held(Hold& hold, F flow) {
  using R = decltype(flow());
  return Running<R>{hold, std::async(std::launch::async, std::move(flow))};
}

// A world whose node has joined through the flow, with a seam in the models listing that the
// re-arm calls (the only network call between its check and its slot).
struct Joined : World {
  std::string node_id;
  std::shared_ptr<mesh::NodeWorker> first;
  Hold listing;
  Joined() {
    auto joined = mesh::join_mesh(app, *slots, *state, deps);
    if (joined) node_id = *joined;
    first = worker();
    auto list = deps.list_installed_models;
    deps.list_installed_models = [this, list](const std::string& url) {
      listing.pass();
      return list(url);
    };
  }
};

// Where a join is held, and what has happened by then.
struct JoinHoldPoint {
  const char* name;
  bool agent_started;
  Hold& (*arm)(World& w, Hold& hold);
};

Hold& hold_in_host_probe(World& w, Hold& hold) {
  auto probe = w.deps.assess_host;
  w.deps.assess_host = [&hold, probe] {
    hold.pass();
    return probe();
  };
  hold.arm();
  return hold;
}

// Inside the enrollment (its agent-address look-up): the agent is serving by then.
Hold& hold_in_enrollment(World& w, Hold& hold) {
  auto env = w.deps.host_lookup.env;
  w.deps.host_lookup.env = [&hold, env](const char* name) {
    hold.pass();
    return env(name);
  };
  hold.arm();
  return hold;
}

// Inside a leave's "draining" heartbeat: after its first turn, before its drain.
Hold& hold_in_heartbeat(World& w, Hold& hold) {
  auto send = w.deps.send_heartbeat;
  w.deps.send_heartbeat = [&hold, send](const std::string& base, const std::string& id,
                                        const nightweave_core::mesh::NodeHeartbeat& beat) {
    hold.pass();
    return send(base, id, beat);
  };
  hold.arm();
  return hold;
}

// A leave of `w` run on a thread of its own and held at its draining heartbeat by `beating`.
auto leave_held_in_heartbeat(World& w, Hold& beating) {
  hold_in_heartbeat(w, beating);
  return run_held(beating, [&w] { return mesh::leave_mesh(w.app, *w.slots, *w.state, w.deps); });
}

const JoinHoldPoint kJoinHoldPoints[] = {
    {"before its agent starts", false, hold_in_host_probe},
    {"while its agent runs, before the slot", true, hold_in_enrollment},
};

// A join that ended with `error` left nothing: no membership in memory or in the file, no worker,
// no port, start at login untouched, and every agent it started closed.
void expect_join_left_nothing(World& w, const JoinResult& joined, const std::string& error, bool agent_started) {
  ASSERT_FALSE(joined);
  EXPECT_EQ(joined.error().display(), error);
  const auto s = w.state->settings.snapshot();
  EXPECT_FALSE(s.joined);
  EXPECT_FALSE(s.node_id);
  EXPECT_FALSE(s.enroll_token);
  EXPECT_FALSE(s.autostart);
  EXPECT_THAT(settings_file(w), ::testing::Not(::testing::HasSubstr("\"joined\":true")));
  EXPECT_FALSE(w.worker());
  EXPECT_FALSE(w.state->agent_port.snapshot());
  EXPECT_TRUE(w.app.autostart_facility.calls.empty());
  ASSERT_EQ(w.agents.size(), agent_started ? 1u : 0u);
  for (const auto& agent : w.agents) {
    EXPECT_FALSE(agent->running->get());
    EXPECT_FALSE(listening(agent->port));
  }
  if (agent_started) {
    // The scheduler enrolled the node and then heard that it drains.
    const auto enrolled = w.scheduler.enrollment().enrollments();
    ASSERT_EQ(enrolled.size(), 1u);
    const auto beats = w.scheduler.directory().heartbeats();
    ASSERT_EQ(beats.size(), 1u);
    EXPECT_EQ(beats[0].state, "draining");
  } else {
    EXPECT_TRUE(w.scheduler.enrollment().enrollments().empty());
  }
}

// A worker whose server no longer serves (a serving loop that failed, here stopped) is not armed
// again: a fresh agent takes its slot and its port is the one shown.
TEST(Turns, AReArmReplacesAWorkerWhoseServerNoLongerServes) {
  Joined w;
  ASSERT_TRUE(w.first);
  w.first->task->stop();
  ASSERT_FALSE(w.first->task->serving());
  auto rearmed = mesh::join_mesh(w.app, *w.slots, *w.state, w.deps);
  ASSERT_TRUE(rearmed) << rearmed.error().display();
  const auto now = w.worker();
  ASSERT_TRUE(now);
  EXPECT_NE(now, w.first);
  EXPECT_TRUE(now->task->serving());
  EXPECT_EQ(w.state->agent_port.snapshot(), now->port);
  EXPECT_TRUE(backend_ok(now->port));
}

// Case 1: a re-arm (an auto_join_mesh of a joined node) held at its models listing; the revoke
// finds the worker in its slot and stops it, and the re-arm gives up instead of serving again.
TEST(Turns, RevokeDuringAReArmWins) {
  Joined w;
  ASSERT_TRUE(w.first);
  w.listing.arm();
  auto rearm = run_held(w.listing, [&] { return mesh::join_mesh(w.app, *w.slots, *w.state, w.deps); });
  ASSERT_TRUE(w.listing.reached());

  auto revoked = mesh::revoke_consent_impl(*w.slots, *w.state, "2026-06-01T09:00:00.000Z");
  ASSERT_TRUE(revoked) << revoked.error().display();
  EXPECT_FALSE(w.first->running->get());

  auto rearmed = rearm.get();
  ASSERT_FALSE(rearmed);
  EXPECT_EQ(rearmed.error().display(), "consent was revoked during the start");
  EXPECT_EQ(w.worker(), w.first);  // a revoke leaves the worker in its slot, refusing jobs
  EXPECT_FALSE(w.first->running->get());
  EXPECT_TRUE(listening(w.first->port));
  EXPECT_FALSE(backend_ok(w.first->port));
  EXPECT_EQ(w.state->agent_port.snapshot(), w.first->port);
  EXPECT_FALSE(nightweave_core::consent::may_accept_stranger_jobs(w.state->settings.snapshot().consent));
  EXPECT_THAT(settings_file(w), ::testing::HasSubstr("\"revoked_at\":\"2026-06-01T09:00:00.000Z\""));
}

// Case 2: the launch-time start held in its wait for the node keys; the revoke succeeds, and the
// start, whose copy still said consent, closes the agent it started instead of serving.
TEST(Turns, RevokeDuringTheLaunchKeyWaitWins) {
  World w;
  w.state->settings.write([](state::AppSettings& s) {
    s.joined = true;
    s.node_id = "node-42";
  });
  Hold waiting;
  auto wait = w.deps.wait_for_keys;
  w.deps.wait_for_keys = [&](std::chrono::milliseconds budget) {
    waiting.pass();
    return wait(budget);
  };
  waiting.arm();
  auto start = run_held(waiting, [&] { return mesh::start_mesh_worker(*w.state, *w.slots, w.deps); });
  ASSERT_TRUE(waiting.reached());

  ASSERT_TRUE(mesh::revoke_consent_impl(*w.slots, *w.state, "2026-06-01T09:00:00.000Z"));

  auto started = start.get();
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().display(), "consent was revoked during the start");
  EXPECT_FALSE(w.worker());
  EXPECT_FALSE(w.state->agent_port.snapshot());
  ASSERT_EQ(w.agents.size(), 1u);
  EXPECT_FALSE(w.agents[0]->running->get());
  EXPECT_FALSE(listening(w.agents[0]->port));
}

// Case 3: a join held before and after its agent starts; the revoke succeeds and the join ends
// with an error, having left nothing behind.
TEST(Turns, RevokeDuringAJoinWins) {
  for (const auto& point : kJoinHoldPoints) {
    SCOPED_TRACE(point.name);
    World w;
    Hold hold;
    point.arm(w, hold);
    auto join = run_held(hold, [&] { return mesh::join_mesh(w.app, *w.slots, *w.state, w.deps); });
    ASSERT_TRUE(hold.reached());

    ASSERT_TRUE(mesh::revoke_consent_impl(*w.slots, *w.state, "2026-06-01T09:00:00.000Z"));
    // Work stops first: an agent already started refuses jobs before the join goes on.
    for (const auto& agent : w.agents) EXPECT_FALSE(agent->running->get());

    expect_join_left_nothing(w, join.get(), "consent was revoked during the join", point.agent_started);
    EXPECT_THAT(settings_file(w), ::testing::HasSubstr("\"revoked_at\":\"2026-06-01T09:00:00.000Z\""));
  }
}

// Case 4: a leave during a join replies null and means it: the join ends with an error and
// writes nothing.
TEST(Turns, LeaveDuringAJoinWins) {
  for (const auto& point : kJoinHoldPoints) {
    SCOPED_TRACE(point.name);
    World w;
    Hold hold;
    point.arm(w, hold);
    auto join = run_held(hold, [&] { return mesh::join_mesh(w.app, *w.slots, *w.state, w.deps); });
    ASSERT_TRUE(hold.reached());

    auto left = mesh::leave_mesh(w.app, *w.slots, *w.state, w.deps);
    ASSERT_TRUE(left) << left.error().display();
    w.app.autostart_facility.calls.clear();  // the leave's own "disable"

    expect_join_left_nothing(w, join.get(), "the node left the mesh during the join", point.agent_started);
    EXPECT_TRUE(nightweave_core::consent::may_accept_stranger_jobs(w.state->settings.snapshot().consent));
  }
}

// Case 5: a leave during a re-arm; the re-arm neither records the port again nor puts the worker
// back, and nothing listens.
TEST(Turns, LeaveDuringAReArmWins) {
  Joined w;
  ASSERT_TRUE(w.first);
  w.listing.arm();
  auto rearm = run_held(w.listing, [&] { return mesh::join_mesh(w.app, *w.slots, *w.state, w.deps); });
  ASSERT_TRUE(w.listing.reached());

  ASSERT_TRUE(mesh::leave_mesh(w.app, *w.slots, *w.state, w.deps));

  auto rearmed = rearm.get();
  ASSERT_FALSE(rearmed);
  EXPECT_EQ(rearmed.error().display(), "the node left the mesh during the start");
  EXPECT_FALSE(w.worker());
  EXPECT_FALSE(w.state->agent_port.snapshot());
  EXPECT_FALSE(w.first->running->get());
  EXPECT_FALSE(listening(w.first->port));
  EXPECT_FALSE(w.state->settings.snapshot().joined);
  EXPECT_THAT(settings_file(w), ::testing::HasSubstr("\"joined\":false"));
  const auto beats = w.scheduler.directory().heartbeats();
  ASSERT_EQ(beats.size(), 1u);
  EXPECT_EQ(beats[0].node_id, w.node_id);
  EXPECT_EQ(beats[0].state, "draining");
}

// Case 6: a join that fails at its save or at start at login leaves the record, the file, start at
// login and the agent port as they were before it, and closes its agent.
TEST(Turns, AJoinFailingAtTheEndLeavesNothing) {
  struct Case {
    const char* name;
    std::function<void(World&)> arrange;
    std::string error;
    std::vector<std::string> autostart_calls;
  };
  const std::vector<Case> cases = {
      {"save",
       [](World& w) {
         // A folder where the settings file goes: every save fails.
         std::filesystem::create_directories(w.app.store->path() / "in-the-way");
       },
       "",
       {"enable", "disable"}},
      {"start at login",
       [](World& w) { w.app.autostart_facility.failure = "autostart refused"; },
       "autostart refused",
       {"enable"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    World w;
    w.state->settings.write([](state::AppSettings& s) { s.policy.instant_off = true; });
    const auto before = w.state->settings.snapshot();
    c.arrange(w);
    auto joined = mesh::join_mesh(w.app, *w.slots, *w.state, w.deps);
    ASSERT_FALSE(joined);
    if (!c.error.empty()) {
      EXPECT_EQ(joined.error().display(), c.error);
    }
    auto after = w.state->settings.snapshot();
    EXPECT_EQ(after, before);
    EXPECT_FALSE(w.state->agent_port.snapshot());
    EXPECT_FALSE(w.worker());
    EXPECT_EQ(w.app.autostart_facility.calls, c.autostart_calls);
    EXPECT_EQ(settings_file(w), "");
    ASSERT_EQ(w.agents.size(), 1u);
    EXPECT_FALSE(listening(w.agents[0]->port));
  }
}

// Case 8: declining stops a serving worker as a revoke does, and a later re-arm serves nobody.
TEST(Turns, DeclineStopsAServingWorker) {
  Joined w;
  ASSERT_TRUE(w.first);
  ASSERT_TRUE(backend_ok(w.first->port));
  auto declined = mesh::decline_mesh_impl(*w.slots, *w.state, w.deps);
  ASSERT_TRUE(declined) << declined.error().display();
  EXPECT_FALSE(w.first->running->get());
  EXPECT_FALSE(backend_ok(w.first->port));
  EXPECT_EQ(w.worker(), w.first);
  EXPECT_EQ(mesh::join_mesh(w.app, *w.slots, *w.state, w.deps).error().display(),
            "donor consent required before joining mesh");
  EXPECT_FALSE(w.first->running->get());
}

// A revoke waits for no flow: while a start is held in its key wait, a join at its host probe and
// a re-arm at its listing, each stop still answers on this thread.
TEST(Turns, StopsNeverWaitForAHeldFlow) {
  Joined w;
  w.listing.arm();
  auto rearm = run_held(w.listing, [&] { return mesh::join_mesh(w.app, *w.slots, *w.state, w.deps); });
  ASSERT_TRUE(w.listing.reached());
  ASSERT_TRUE(mesh::decline_mesh_impl(*w.slots, *w.state, w.deps));
  ASSERT_TRUE(mesh::grant_consent_impl(*w.slots, *w.state, w.deps));
  ASSERT_TRUE(mesh::revoke_consent_impl(*w.slots, *w.state, "2026-06-01T09:00:00.000Z"));
  ASSERT_TRUE(mesh::leave_mesh(w.app, *w.slots, *w.state, w.deps));
  EXPECT_FALSE(rearm.get());
  EXPECT_FALSE(w.worker());
}

// Calls that arrive while a join runs are answered with its result when it ends; they return at
// once instead of waiting on their threads.
TEST(Turns, JoinWaitersHoldNoThread) {
  World w;
  Hold hold;
  hold_in_host_probe(w, hold);
  mesh::JoinGate gate;
  auto first = run_held(hold, [&] { return mesh::join_mesh_once(gate, w.app, *w.slots, *w.state, w.deps); });
  ASSERT_TRUE(hold.reached());

  std::mutex mutex;
  std::vector<JoinResult> answers;
  for (int i = 0; i < 3; ++i) {
    // Returns at once: the run under way answers it later.
    mesh::join_mesh_once(gate, w.app, *w.slots, *w.state, w.deps, [&](const JoinResult& r) {
      std::lock_guard lock(mutex);
      answers.push_back(r);
    });
  }
  {
    std::lock_guard lock(mutex);
    EXPECT_TRUE(answers.empty());
  }
  auto joined = first.get();
  ASSERT_TRUE(joined) << joined.error().display();
  std::lock_guard lock(mutex);
  ASSERT_EQ(answers.size(), 3u);
  for (const auto& a : answers) {
    ASSERT_TRUE(a) << a.error().display();
    EXPECT_EQ(*a, *joined);
  }
  EXPECT_EQ(w.plane.registrations().size(), 1u);
}

// A joined node whose agent runs jobs against the model runtime stand-in, on an ephemeral port or
// on the agent's own port.
struct Serving : World {
  tf_fakes::FakeModelRuntime runtime;
  tf_fakes::job_client::Caller caller;
  std::shared_ptr<mesh::NodeWorker> first;
  explicit Serving(std::uint16_t port = 0) {
    deps.agent_port = port;
    runtime.set_tags({"llama3.2:latest"});
    runtime.set_generate_script(tf_fakes::GenerateScript::echo);
    deps.runtime_url = [this] { return runtime.base_url(); };
    state->settings.write([](state::AppSettings& s) { s.warm_models = {"llama3.2"}; });
    if (mesh::join_mesh(app, *slots, *state, deps)) first = worker();
  }
  ~Serving() { runtime.release_generate(); }
  tf::Result<tf::http::Response, tf::http::Error> run(const std::string& job_id) {
    tf::json::Value payload = tf::json::Value::object();
    payload["model"] = "llama3.2";
    payload["prompt"] = "hello from the mesh";
    return tf_fakes::job_client::post_run(
        "http://127.0.0.1:" + std::to_string(first->port) + "/v1/run",
        tf_fakes::job_client::run_request_body(job_id, payload, keys.box_public, caller));
  }
};

// Case 7: a leave while a job runs. Running goes off first (a new job is refused 503), the job in
// flight answers within the server's drain bound instead of losing its connection, and only then
// does the leave reply.
TEST(Turns, LeaveWhileAJobRunsDrains) {
  Serving w;
  ASSERT_TRUE(w.first);
  w.runtime.hold_generate();
  auto job = std::async(std::launch::async, [&] { return w.run("job-held"); });
  ASSERT_TRUE(w.runtime.wait_for_generate_requests(1));

  Hold beating;
  auto leave = leave_held_in_heartbeat(w, beating);
  ASSERT_TRUE(beating.reached());
  // Running is off before the heartbeat: a new job is refused.
  auto refused = w.run("job-new");
  ASSERT_TRUE(refused.ok());
  EXPECT_EQ(refused->status, 503u);
  EXPECT_FALSE(w.state->agent_port.snapshot());

  beating.release();
  // The drain stops accepting while the job in flight goes on; then the job answers.
  ASSERT_TRUE(tf::testing::eventually([&] { return !listening(w.first->port); }));
  w.runtime.release_generate();
  auto answered = job.get();
  ASSERT_TRUE(answered.ok()) << answered.error().message;
  EXPECT_EQ(answered->status, 200u) << answered->body;
  ASSERT_TRUE(leave.get());
  EXPECT_FALSE(w.worker());
  EXPECT_FALSE(w.state->settings.snapshot().joined);
  // The answered job is booked once; the refused one is not.
  const auto booked = w.slots->node_runtime->snapshot();
  EXPECT_EQ(booked.receipts_written, 1u);
  EXPECT_EQ(booked.today_jobs, 1u);
  EXPECT_EQ(booked.inflight_count, 0);
}

// A leave's rest run on the thread that began it.
void rest_here(std::function<void()> rest) { rest(); }

// A leave through the gate: its answer, once the leave and every call it answers have ended.
tf::Status<mesh::MeshError> leave_through(mesh::LeaveGate& gate, World& w) {
  std::promise<tf::Status<mesh::MeshError>> answered;
  auto answer = answered.get_future();
  mesh::leave_mesh_once(gate, w.app, *w.slots, *w.state, w.deps, rest_here,
                        [&answered](const tf::Status<mesh::MeshError>& left) { answered.set_value(left); });
  return answer.get();
}

// The node as a leave's reply describes it: no worker, no agent port, nothing serving on the
// agent's port (a job sent now gets no 200), every agent started refusing jobs, "not joined" in
// memory and in the file, start at login off.
void expect_left(Serving& w) {
  EXPECT_FALSE(w.worker());
  EXPECT_FALSE(w.state->agent_port.snapshot());
  EXPECT_FALSE(listening(mesh::kAgentPort));
  for (const auto& agent : w.agents) EXPECT_FALSE(agent->running->get());
  const auto s = w.state->settings.snapshot();
  EXPECT_FALSE(s.joined);
  EXPECT_FALSE(s.node_id);
  EXPECT_THAT(settings_file(w), ::testing::HasSubstr("\"joined\":false"));
  ASSERT_FALSE(w.app.autostart_facility.calls.empty());
  EXPECT_EQ(w.app.autostart_facility.calls.back(), "disable");
  auto after = w.run("job-after-the-leave");
  if (after.ok()) {
    EXPECT_NE(after->status, 200u) << after->body;
  }
}

// Case 9: a job in flight while the node leaves, and auto_join_mesh (a joined node's re-arm)
// arriving after the leave's first turn and again while its server drains the job, both on the
// agent's own port. The leave owns the membership until it has written "not joined": neither
// re-arm starts or places a worker, and after the leave's reply nothing serves on the port.
TEST(Turns, ALeaveOwnsTheMembershipWhileItDrains) {
  Serving w(mesh::kAgentPort);
  ASSERT_TRUE(w.first);
  const std::string node_id = *w.state->settings.snapshot().node_id;
  w.runtime.hold_generate();
  auto job = std::async(std::launch::async, [&] { return w.run("job-held"); });
  ASSERT_TRUE(w.runtime.wait_for_generate_requests(1));

  mesh::LeaveGate leaves;
  Hold beating;
  hold_in_heartbeat(w, beating);
  auto leave = run_held(beating, [&] { return leave_through(leaves, w); });
  ASSERT_TRUE(beating.reached());
  // The record still says joined, with the node id; the port is no longer recorded.
  EXPECT_TRUE(w.state->settings.snapshot().joined);
  auto early = mesh::join_mesh(w.app, *w.slots, *w.state, w.deps);
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().display(), "the node left the mesh during the start");

  beating.release();
  // The drain: the server stops accepting while the job in flight goes on.
  ASSERT_TRUE(tf::testing::eventually([&] { return !listening(mesh::kAgentPort); }));
  auto draining = mesh::join_mesh(w.app, *w.slots, *w.state, w.deps);
  ASSERT_FALSE(draining);
  EXPECT_EQ(draining.error().display(), "the node left the mesh during the start");
  EXPECT_FALSE(w.worker());
  EXPECT_EQ(w.agents.size(), 1u);  // no agent started but the first

  w.runtime.release_generate();
  auto answered = job.get();
  ASSERT_TRUE(answered.ok()) << answered.error().message;
  EXPECT_EQ(answered->status, 200u) << answered->body;
  auto left = leave.get();
  ASSERT_TRUE(left) << left.error().display();
  expect_left(w);
  const auto beats = w.scheduler.directory().heartbeats();
  ASSERT_EQ(beats.size(), 1u);
  EXPECT_EQ(beats[0].node_id, node_id);
  EXPECT_EQ(beats[0].state, "draining");
}

// Case 10: a second leave while the first drains is answered when the first ends (not at once),
// with its result; a join after that reply starts from "not joined" (registered and enrolled
// afresh) and stays joined; a decline after it stops the new worker in its slot. After each reply
// the node is as that reply says.
TEST(Turns, ASecondLeaveWaitsForTheFirstAndAJoinAfterThemStartsAfresh) {
  Serving w(mesh::kAgentPort);
  ASSERT_TRUE(w.first);
  w.runtime.hold_generate();
  auto job = std::async(std::launch::async, [&] { return w.run("job-held"); });
  ASSERT_TRUE(w.runtime.wait_for_generate_requests(1));

  mesh::LeaveGate leaves;
  Hold beating;
  hold_in_heartbeat(w, beating);
  auto first = run_held(beating, [&] { return leave_through(leaves, w); });
  ASSERT_TRUE(beating.reached());
  beating.release();
  ASSERT_TRUE(tf::testing::eventually([&] { return !listening(mesh::kAgentPort); }));
  std::mutex mutex;
  std::vector<tf::Status<mesh::MeshError>> second;
  mesh::leave_mesh_once(leaves, w.app, *w.slots, *w.state, w.deps, rest_here,
                        [&](const tf::Status<mesh::MeshError>& left) {
                          std::lock_guard lock(mutex);
                          second.push_back(left);
                        });
  {
    std::lock_guard lock(mutex);
    EXPECT_TRUE(second.empty());  // the first still drains the job
  }

  w.runtime.release_generate();
  ASSERT_EQ(job.get()->status, 200u);
  ASSERT_TRUE(first.get());
  {
    std::lock_guard lock(mutex);
    ASSERT_EQ(second.size(), 1u);
    EXPECT_TRUE(second[0]);
  }
  expect_left(w);
  EXPECT_EQ(w.scheduler.directory().heartbeats().size(), 1u);

  // A join after both replies: registered and enrolled afresh, serving on the agent's port.
  w.scheduler.enrollment().set_next_node_id("node-after-the-leave");
  auto joined = mesh::join_mesh(w.app, *w.slots, *w.state, w.deps);
  ASSERT_TRUE(joined) << joined.error().display();
  EXPECT_EQ(*joined, "node-after-the-leave");
  EXPECT_EQ(w.plane.registrations().size(), 2u);
  EXPECT_EQ(w.scheduler.enrollment().enrollments().size(), 2u);
  const auto rejoined = w.worker();
  ASSERT_TRUE(rejoined);
  EXPECT_TRUE(rejoined->running->get());
  EXPECT_EQ(w.state->agent_port.snapshot(), mesh::kAgentPort);
  EXPECT_TRUE(backend_ok(mesh::kAgentPort));
  auto s = w.state->settings.snapshot();
  EXPECT_TRUE(s.joined);
  EXPECT_EQ(s.node_id, "node-after-the-leave");
  EXPECT_THAT(settings_file(w), ::testing::HasSubstr("\"node_id\":\"node-after-the-leave\""));
  EXPECT_EQ(w.app.autostart_facility.calls.back(), "enable");
  EXPECT_EQ(w.scheduler.directory().heartbeats().size(), 1u);  // nobody told the new node drains

  // A decline: the worker stays in its slot refusing jobs; the membership and start at login stay.
  ASSERT_TRUE(mesh::decline_mesh_impl(*w.slots, *w.state, w.deps));
  EXPECT_EQ(w.worker(), rejoined);
  EXPECT_FALSE(rejoined->running->get());
  EXPECT_TRUE(listening(mesh::kAgentPort));
  EXPECT_FALSE(backend_ok(mesh::kAgentPort));
  EXPECT_EQ(w.state->agent_port.snapshot(), mesh::kAgentPort);
  s = w.state->settings.snapshot();
  EXPECT_TRUE(s.joined);
  EXPECT_TRUE(s.consent.revoked_at);
  EXPECT_THAT(settings_file(w), ::testing::HasSubstr("\"revoked_at\":\"2026-06-01T08:30:05.123Z\""));
  EXPECT_EQ(w.app.autostart_facility.calls.back(), "enable");
  EXPECT_EQ(w.scheduler.directory().heartbeats().size(), 1u);
  EXPECT_EQ(w.agents.size(), 2u);
}

// The record in the settings file, as a later launch reads it.
tf::json::Value stored_record(World& w) {
  auto parsed = tf::json::parse(settings_file(w));
  if (!parsed || !parsed->is_object() || !parsed->contains("settings")) return {};
  return (*parsed)["settings"];
}

// What a finished leave leaves behind, however it was finished: not joined, no node id, no
// enrolment token, start at login off, in memory and in the file; no worker in the slot and no
// agent port.
void expect_left(World& w) {
  const auto s = w.state->settings.snapshot();
  EXPECT_FALSE(s.joined);
  EXPECT_FALSE(s.node_id);
  EXPECT_FALSE(s.enroll_token);
  EXPECT_FALSE(s.autostart);
  EXPECT_EQ(stored_record(w)["joined"], false);
  EXPECT_EQ(stored_record(w)["autostart"], false);
  ASSERT_FALSE(w.app.autostart_facility.calls.empty());
  EXPECT_EQ(w.app.autostart_facility.calls.back(), "disable");
  EXPECT_FALSE(w.worker());
  EXPECT_FALSE(w.state->agent_port.snapshot());
}

// A later launch on the settings file as it stands: the record its start-up loads and what its
// node-worker start does.
struct NextLaunch {
  state::AppSettings record;
  tf::Status<mesh::MeshError> started = tf::Unit{};
  bool serving = false;
};

NextLaunch next_launch(World& w) {
  auto state = state::app_state_new(std::make_shared<state::JsonFileStore>(w.app.store->path()));
  auto slots = state::runtime_slots_new(std::make_shared<nightweave_core::agent::NodeRuntime>(),
                                        std::make_shared<nightweave_core::model_manager::download::DownloadSession>());
  state::load_settings_at_startup(*state);
  NextLaunch next;
  next.record = state->settings.snapshot();
  next.started = mesh::start_mesh_worker(*state, *slots, w.deps);
  std::lock_guard lock(slots->node_worker_mutex);
  next.serving = slots->node_worker != nullptr;
  return next;
}

// A leave held in its "draining" heartbeat: the file already says what the leave leaves behind
// and start at login is off, while memory keeps the membership (the status still says enrolled).
// Saves made meanwhile by the other writers (a revoke, the page's save) keep that, and a load from
// the file does not take the membership out of memory. A process that ended here would come back
// not joined, and its node-worker start would serve nothing.
TEST(Turns, TheFileSaysNotJoinedFromTheLeavesFirstTurn) {
  Joined w;
  ASSERT_TRUE(w.first);
  ASSERT_EQ(stored_record(w)["joined"], true);
  Hold beating;
  auto leave = leave_held_in_heartbeat(w, beating);
  ASSERT_TRUE(beating.reached());

  auto expect_marked = [&](const char* after) {
    SCOPED_TRACE(after);
    const tf::json::Value stored = stored_record(w);
    EXPECT_EQ(stored["joined"], false) << tf::json::to_text(stored);
    EXPECT_TRUE(stored["node_id"].is_null());
    EXPECT_TRUE(stored["enroll_token"].is_null());
    EXPECT_EQ(stored["autostart"], false);
    const auto live = w.state->settings.snapshot();
    EXPECT_TRUE(live.joined);
    EXPECT_EQ(live.node_id, w.node_id);
    EXPECT_TRUE(live.enroll_token);
    EXPECT_TRUE(live.autostart);
  };
  expect_marked("the first turn");
  EXPECT_EQ(w.app.autostart_facility.calls, (std::vector<std::string>{"enable", "disable"}));

  auto page_record = w.state->settings.snapshot();
  page_record.node_name = "renamed on the page";
  ASSERT_TRUE(state::save_settings_impl(*w.state, *w.slots, page_record));
  ASSERT_TRUE(mesh::revoke_consent_impl(*w.slots, *w.state, "2026-06-01T09:00:00.000Z"));
  ASSERT_TRUE(state::load_settings_from_store(*w.state, {}));
  expect_marked("a page save, a revoke and a load");
  EXPECT_EQ(stored_record(w)["node_name"], "renamed on the page");
  EXPECT_EQ(stored_record(w)["consent"]["revoked_at"], "2026-06-01T09:00:00.000Z");

  const NextLaunch next = next_launch(w);
  EXPECT_FALSE(next.record.joined);
  EXPECT_FALSE(next.record.node_id);
  EXPECT_FALSE(next.record.autostart);
  ASSERT_FALSE(next.started);
  EXPECT_EQ(next.started.error().display(), "missing node_id");
  EXPECT_FALSE(next.serving);

  auto left = leave.get();
  ASSERT_TRUE(left) << left.error().display();
  const auto s = w.state->settings.snapshot();
  EXPECT_FALSE(s.joined);
  EXPECT_FALSE(s.node_id);
  EXPECT_EQ(stored_record(w)["joined"], false);
  EXPECT_EQ(w.scheduler.directory().heartbeats().size(), 1u);
  // The leave's mark ends with it: a later join is saved as joined again.
  ASSERT_TRUE(mesh::grant_consent_impl(*w.slots, *w.state, w.deps));
  auto joined = mesh::join_mesh(w.app, *w.slots, *w.state, w.deps);
  ASSERT_TRUE(joined) << joined.error().display();
  EXPECT_EQ(stored_record(w)["joined"], true);
  w.state->settings.write([](state::AppSettings& s) { s.node_name = "after the join"; });
  ASSERT_TRUE(state::save_settings_impl(*w.state, *w.slots, w.state->settings.snapshot()));
  EXPECT_EQ(stored_record(w)["joined"], true);
  EXPECT_EQ(stored_record(w)["autostart"], true);
}

// A leave whose first-turn save fails (a folder in the settings file's place) still holds its mark:
// once the file can be written again, any save made before the last turn (here a model download's)
// writes the record not joined, so that a process that ends then does not serve at its next launch,
// while memory keeps the membership until the last turn. The leave then ends with memory and file
// agreeing.
TEST(Turns, ALeaveWhoseFirstSaveFailsStillMarksTheSavesAfterIt) {
  Joined w;
  ASSERT_TRUE(w.first);
  const std::filesystem::path file = w.app.store->path();
  std::filesystem::remove(file);
  std::filesystem::create_directories(file / "in-the-way");
  Hold beating;
  auto leave = leave_held_in_heartbeat(w, beating);
  ASSERT_TRUE(beating.reached());
  EXPECT_FALSE(std::filesystem::is_regular_file(file));

  std::filesystem::remove_all(file);
  ASSERT_TRUE(state::update_and_persist(*w.state, [](state::AppSettings& s) { s.warm_models = {"llama3.2:latest"}; }));
  const tf::json::Value stored = stored_record(w);
  EXPECT_EQ(stored["joined"], false) << tf::json::to_text(stored);
  EXPECT_TRUE(stored["node_id"].is_null());
  EXPECT_EQ(stored["autostart"], false);
  EXPECT_EQ(stored["warm_models"], tf::json::Value::array({"llama3.2:latest"}));
  EXPECT_TRUE(w.state->settings.snapshot().joined);
  const NextLaunch next = next_launch(w);
  EXPECT_FALSE(next.record.joined);
  EXPECT_FALSE(next.serving);

  auto left = leave.get();
  ASSERT_TRUE(left) << left.error().display();
  EXPECT_FALSE(w.state->settings.snapshot().joined);
  EXPECT_EQ(stored_record(w)["joined"], false);
  EXPECT_EQ(stored_record(w)["autostart"], false);
  EXPECT_EQ(w.app.autostart_facility.calls.back(), "disable");
}

// Start at login turned on while a leave waits for its heartbeat: the leave turned it off in its
// first turn and keeps it off, so that a process that ends before the last turn is not started at
// the next login; turning it off meanwhile is done as asked. The file and the entry agree with the
// leave throughout, and after it memory does too.
TEST(Turns, StartAtLoginStaysOffWhileALeaveRuns) {
  Joined w;
  ASSERT_TRUE(w.first);
  Hold beating;
  auto leave = leave_held_in_heartbeat(w, beating);
  ASSERT_TRUE(beating.reached());
  ASSERT_EQ(w.app.autostart_facility.calls, (std::vector<std::string>{"enable", "disable"}));

  for (const bool enabled : {true, false, true}) {
    SCOPED_TRACE(enabled);
    ASSERT_TRUE(app::set_autostart_impl(w.app, *w.state, *w.slots, enabled));
    EXPECT_EQ(w.app.autostart_facility.calls.back(), "disable");
    EXPECT_EQ(stored_record(w)["autostart"], false);
    EXPECT_FALSE(next_launch(w).record.autostart);
  }

  ASSERT_TRUE(leave.get());
  EXPECT_EQ(w.app.autostart_facility.calls.back(), "disable");
  EXPECT_FALSE(w.state->settings.snapshot().autostart);
  EXPECT_EQ(stored_record(w)["autostart"], false);
  // After the leave start at login is the user's again.
  ASSERT_TRUE(app::set_autostart_impl(w.app, *w.state, *w.slots, true));
  EXPECT_EQ(w.app.autostart_facility.calls.back(), "enable");
  EXPECT_EQ(stored_record(w)["autostart"], true);
}

// A quit while a leave waits for its heartbeat: the exit's stop of the node worker finishes the
// leave without waiting for the heartbeat (the leave stays held throughout): not joined in memory
// and in the file, start at login off, no worker and no agent port. The leave, released after,
// ends as it would have.
TEST(Turns, AQuitDuringALeaveFinishesIt) {
  Joined w;
  ASSERT_TRUE(w.first);
  Hold beating;
  auto leave = leave_held_in_heartbeat(w, beating);
  ASSERT_TRUE(beating.reached());

  mesh::stop_node_worker(w.app, *w.slots, *w.state);
  expect_left(w);
  EXPECT_FALSE(w.first->running->get());
  EXPECT_TRUE(w.scheduler.directory().heartbeats().empty());  // still held

  ASSERT_TRUE(leave.get());
  EXPECT_FALSE(w.state->settings.snapshot().joined);
  EXPECT_EQ(stored_record(w)["joined"], false);
}

// A quit with no leave under way changes no membership: a joined node stays joined in memory and
// in the file, and start at login stays on, so that the next launch serves again.
TEST(Turns, AQuitWithoutALeaveKeepsTheMembership) {
  Joined w;
  ASSERT_TRUE(w.first);
  const auto calls = w.app.autostart_facility.calls;
  mesh::stop_node_worker(w.app, *w.slots, *w.state);
  EXPECT_TRUE(w.state->settings.snapshot().joined);
  EXPECT_EQ(stored_record(w)["joined"], true);
  EXPECT_EQ(stored_record(w)["autostart"], true);
  EXPECT_EQ(w.app.autostart_facility.calls, calls);
  EXPECT_FALSE(w.worker());
  const NextLaunch next = next_launch(w);
  EXPECT_TRUE(next.record.joined);
  EXPECT_TRUE(next.started) << next.started.error().display();
  EXPECT_TRUE(next.serving);
}

// A leave through the gate whose rest is kept, not run: when leave_mesh_once returns, the leave
// has begun (the worker out of its slot refusing jobs, no agent port, the file saying not joined
// with start at login off) and nobody has been answered; a second leave is kept for the first's
// answer and hands nothing over. Then either the rest runs, or a quit comes first and finishes the
// leave without it (the rest, run after, ends as it would have). Both leaves hear the one answer.
TEST(Turns, ALeaveBeginsOnTheCallersThreadAndItsRestRunsWhereItIsHanded) {
  for (const bool quit_first : {false, true}) {
    SCOPED_TRACE(quit_first ? "a quit before the rest" : "the rest");
    Joined w;
    ASSERT_TRUE(w.first);
    mesh::LeaveGate leaves;
    std::vector<std::function<void()>> handed;
    const mesh::LeaveRest keep = [&handed](std::function<void()> rest) { handed.push_back(std::move(rest)); };
    std::vector<tf::Status<mesh::MeshError>> answers;
    const auto answer = [&answers](const tf::Status<mesh::MeshError>& left) { answers.push_back(left); };

    mesh::leave_mesh_once(leaves, w.app, *w.slots, *w.state, w.deps, keep, answer);
    ASSERT_EQ(handed.size(), 1u);
    EXPECT_TRUE(answers.empty());
    EXPECT_FALSE(w.worker());
    EXPECT_FALSE(w.first->running->get());
    EXPECT_FALSE(w.state->agent_port.snapshot());
    EXPECT_EQ(stored_record(w)["joined"], false);
    EXPECT_EQ(stored_record(w)["autostart"], false);
    EXPECT_EQ(w.app.autostart_facility.calls.back(), "disable");
    EXPECT_TRUE(w.state->settings.snapshot().joined);  // memory keeps it until the last turn
    mesh::leave_mesh_once(leaves, w.app, *w.slots, *w.state, w.deps, keep, answer);
    EXPECT_EQ(handed.size(), 1u);
    EXPECT_TRUE(answers.empty());

    if (quit_first) {
      mesh::stop_node_worker(w.app, *w.slots, *w.state);
      EXPECT_FALSE(w.state->settings.snapshot().joined);
      EXPECT_EQ(stored_record(w)["joined"], false);
      EXPECT_TRUE(answers.empty());
    }
    std::thread(std::move(handed[0])).join();
    ASSERT_EQ(answers.size(), 2u);
    for (const auto& left : answers) EXPECT_TRUE(left) << left.error().display();
    EXPECT_FALSE(w.state->settings.snapshot().joined);
    EXPECT_EQ(stored_record(w)["joined"], false);
    EXPECT_FALSE(listening(w.first->port));
    EXPECT_EQ(w.scheduler.directory().heartbeats().size(), 1u);
  }
}

// A leave whose rest cannot be handed to a thread (the hand-off throws) ends where it was asked,
// without waiting for anything: its last turn's writes, no heartbeat and no drain, one line saying
// so; the worker stays stopped (refusing jobs), and its server is left to the exit. The gate is
// free again: the next leave runs in full.
TEST(Turns, ALeaveWhoseRestCannotBeHandedOffEndsAtOnce) {
  Joined w;
  ASSERT_TRUE(w.first);
  mesh::LeaveGate leaves;
  const mesh::LeaveRest refuse = [](std::function<void()>) {
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again), "no thread");
  };
  std::optional<tf::Status<mesh::MeshError>> answered;
  tf::testing::LogCapture log;
  mesh::leave_mesh_once(leaves, w.app, *w.slots, *w.state, w.deps, refuse,
                        [&answered](const tf::Status<mesh::MeshError>& left) { answered = left; });
  log.stop();
  ASSERT_TRUE(answered.has_value());
  EXPECT_TRUE(*answered) << answered->error().display();
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_THAT(log.text(), ::testing::HasSubstr("leave finished without its heartbeat and drain: no thread"));
  expect_left(w);
  EXPECT_FALSE(backend_ok(w.first->port));
  EXPECT_TRUE(w.scheduler.directory().heartbeats().empty());

  answered.reset();
  mesh::leave_mesh_once(leaves, w.app, *w.slots, *w.state, w.deps, rest_here,
                        [&answered](const tf::Status<mesh::MeshError>& left) { answered = left; });
  ASSERT_TRUE(answered.has_value());
  EXPECT_TRUE(*answered) << answered->error().display();
}

// A leave whose heartbeat fails unexpectedly (it throws) is finished all the same, as a quit
// finishes one: its drain and last turn run and it answers; the failure gets a line. A later save
// keeps the file not joined, and the next launch serves nothing.
TEST(Turns, ALeaveWhoseHeartbeatThrowsIsFinishedAllTheSame) {
  Joined w;
  ASSERT_TRUE(w.first);
  w.deps.send_heartbeat = [](const std::string&, const std::string&,
                             const nightweave_core::mesh::NodeHeartbeat&) -> tf::Status<std::string> {
    throw std::runtime_error("heartbeat broke");
  };
  mesh::LeaveGate leaves;
  std::optional<tf::Status<mesh::MeshError>> answered;
  tf::testing::LogCapture log;
  mesh::leave_mesh_once(leaves, w.app, *w.slots, *w.state, w.deps, rest_here,
                        [&answered](const tf::Status<mesh::MeshError>& left) { answered = left; });
  log.stop();
  ASSERT_TRUE(answered.has_value());
  EXPECT_TRUE(*answered) << answered->error().display();
  EXPECT_THAT(log.text(), ::testing::HasSubstr("heartbeat broke"));
  expect_left(w);
  EXPECT_FALSE(listening(w.first->port));

  ASSERT_TRUE(state::save_settings_impl(*w.state, *w.slots, w.state->settings.snapshot()));
  EXPECT_EQ(stored_record(w)["joined"], false);
  EXPECT_EQ(stored_record(w)["autostart"], false);
  const NextLaunch next = next_launch(w);
  EXPECT_FALSE(next.record.joined);
  EXPECT_FALSE(next.serving);
}

}  // namespace
}  // namespace mesh_test
