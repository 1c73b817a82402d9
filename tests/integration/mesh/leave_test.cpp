// Leaving the mesh, the mesh view, consent and the node worker's start, switched on, against the
// scheduler stand-in and a real agent server.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "membership_world.hpp"
#include "mesh/consent.hpp"
#include "mesh/join.hpp"
#include "mesh/leave.hpp"
#include "mesh/node_status.hpp"
#include "nightweave_core/agent_server/bind_error.hpp"
#include "tf/http.hpp"
#include "tf/testing/files.hpp"

namespace mesh_test {
namespace {

// True only for a 200 from /health within 5 s; used to show whether a port is still served.
bool answers(std::uint16_t port) {
  tf::http::Request r;
  r.url = "http://127.0.0.1:" + std::to_string(port) + "/health";
  r.timeout = std::chrono::seconds(5);
  auto got = tf::http::send(r);
  return got && got->status == 200;
}

// A world whose node has joined through the flow.
struct Joined : World {
  std::string node_id;
  // Joins in the constructor; on failure node_id stays empty, which each test asserts against
  // first.
  Joined() {
    auto joined = mesh::join_mesh(app, *slots, *state, deps);
    if (joined) node_id = *joined;
  }
};

TEST(Leave, DrainingHeartbeatThenMembershipCleared) {
  Joined w;
  ASSERT_FALSE(w.node_id.empty());
  auto worker = w.worker();
  ASSERT_TRUE(worker);
  auto left = mesh::leave_mesh(w.app, *w.slots, *w.state, w.deps);
  ASSERT_TRUE(left) << left.error().display();

  auto beats = w.scheduler.directory().heartbeats();
  // Exactly one heartbeat reached the scheduler, in the draining state and with the joined node's
  // id.
  ASSERT_EQ(beats.size(), 1u);  // its signature verified with the enrolled key
  EXPECT_EQ(beats[0].node_id, w.node_id);
  EXPECT_EQ(beats[0].state, "draining");
  EXPECT_EQ(beats[0].timestamp, "2026-06-01T08:30:05.123Z");

  // The membership fields are cleared and autostart is off.
  const auto s = w.state->settings.snapshot();
  EXPECT_FALSE(s.joined);
  EXPECT_FALSE(s.node_id);
  EXPECT_FALSE(s.enroll_token);
  EXPECT_FALSE(s.autostart);
  // The worker leaves its slot, the agent port is unset, and the server no longer runs or answers.
  EXPECT_FALSE(w.worker());
  EXPECT_FALSE(w.state->agent_port.snapshot());
  EXPECT_FALSE(worker->running->get());
  EXPECT_FALSE(answers(worker->port));  // the port is free for a later join
  // Off in the first turn, with the file's "not joined", and again in the last.
  EXPECT_EQ(w.app.autostart_facility.calls, (std::vector<std::string>{"enable", "disable", "disable"}));
}

TEST(Leave, FailingHeartbeatStillLeaves) {
  // Status 500 makes the scheduler refuse the heartbeat; 0 points the scheduler URL at port 1 on
  // loopback instead, where the heartbeat has nothing to connect to.
  for (int status : {500, 0}) {
    SCOPED_TRACE(status);
    Joined w;
    if (status) w.scheduler.directory().set_heartbeat_status(status);
    else w.state->settings.write([](state::AppSettings& s) { s.scheduler_url = "http://127.0.0.1:1"; });
    ASSERT_TRUE(w.worker());
    // Either way the leave succeeds and clears the membership and the worker.
    ASSERT_TRUE(mesh::leave_mesh(w.app, *w.slots, *w.state, w.deps));
    EXPECT_FALSE(w.state->settings.snapshot().joined);
    EXPECT_FALSE(w.worker());
    EXPECT_FALSE(w.state->agent_port.snapshot());
  }
}

// A pause, an instant-off or a revoke made while the draining heartbeat is on its way is kept:
// the leave changes only the four membership fields, and a revoke does not wait for it.
TEST(Leave, ChangesMadeDuringTheHeartbeatAreKept) {
  Joined w;
  auto send = w.deps.send_heartbeat;
  // Mid-heartbeat, the wrapper turns on instant-off and revokes consent; the revoke must finish
  // while the leave is still in flight.
  w.deps.send_heartbeat = [&](const std::string& base, const std::string& id,
                              const nightweave_core::mesh::NodeHeartbeat& beat) {
    w.state->settings.write([](state::AppSettings& s) { s.policy.instant_off = true; });
    EXPECT_TRUE(mesh::revoke_consent_impl(*w.slots, *w.state, "2026-06-01T09:00:00.000Z"));
    return send(base, id, beat);
  };
  ASSERT_TRUE(mesh::leave_mesh(w.app, *w.slots, *w.state, w.deps));
  const auto s = w.state->settings.snapshot();
  EXPECT_FALSE(s.joined);
  EXPECT_TRUE(s.policy.instant_off);
  // user_paused is expected to be true after the revoke, though this test never sets it directly.
  EXPECT_TRUE(s.policy.user_paused);
  EXPECT_EQ(s.consent.revoked_at, "2026-06-01T09:00:00.000Z");
  // The saved file keeps both the revoke and the cleared membership.
  const std::string stored = tf::testing::read_file(w.dir.path() / "tallowfinch.settings.json");
  EXPECT_THAT(stored, ::testing::HasSubstr("\"revoked_at\":\"2026-06-01T09:00:00.000Z\""));
  EXPECT_THAT(stored, ::testing::HasSubstr("\"joined\":false"));
}

TEST(Leave, SaveFailureIsRepliedAfterTheNodeStopped) {
  Joined w;
  // A folder where the settings file goes: every save fails.
  std::filesystem::remove(w.app.store->path());
  std::filesystem::create_directories(w.app.store->path() / "in-the-way");
  // The leave reports the failed save, but only after the worker is stopped and joined is cleared
  // in memory.
  auto left = mesh::leave_mesh(w.app, *w.slots, *w.state, w.deps);
  ASSERT_FALSE(left);
  EXPECT_FALSE(w.worker());
  EXPECT_FALSE(w.state->settings.snapshot().joined);
}

TEST(MeshView, OwnEntryAndItsRules) {
  Joined w;
  auto view = mesh::get_mesh_view(*w.state, w.deps);
  ASSERT_TRUE(view) << view.error().display();
  // The scheduler's list holds this node as active and healthy, with its GPU name.
  EXPECT_EQ(view->node_id, w.node_id);
  EXPECT_EQ(view->operational_state, "active");
  EXPECT_TRUE(view->healthy);
  EXPECT_EQ(view->gpu_name, "Apple M1");

  struct Case {
    const char* name;
    std::optional<std::string> list;
    const char* error;
  };
  // Scheduler list bodies: an empty list or an entry whose id is a number has no match; an object
  // instead of a list, or the same id twice, makes the response invalid.
  const std::vector<Case> cases = {
      {"empty list", "[]", "node not found"},
      {"object", "{}", "mesh response invalid"},
      {"twice", "[{\"node_id\":\"node-1\"},{\"node_id\":\"node-1\"}]", "mesh response invalid"},
      {"number id", "[{\"node_id\":1}]", "node not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    w.scheduler.directory().set_list_body(c.list);
    auto r = mesh::get_mesh_view(*w.state, w.deps);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), c.error);
  }
  // With no node id in the settings there is nothing to look up.
  w.state->settings.write([](state::AppSettings& s) { s.node_id.reset(); });
  EXPECT_EQ(mesh::get_mesh_view(*w.state, w.deps).error().display(), "node not found");
}

TEST(SwitchedOff, MembershipCommandsTouchNothing) {
  World w;
  w.deps.contribute_enabled = false;
  const auto before = w.state->settings.snapshot();
  const std::string text = "Contributing idle compute is not available in this version.";
  // Every membership command refuses with the same text while the switch is off.
  EXPECT_EQ(mesh::leave_mesh(w.app, *w.slots, *w.state, w.deps).error().display(), text);
  EXPECT_EQ(mesh::get_mesh_view(*w.state, w.deps).error().display(), text);
  EXPECT_EQ(mesh::grant_consent_impl(*w.slots, *w.state, w.deps).error().display(), text);
  EXPECT_EQ(mesh::decline_mesh_impl(*w.slots, *w.state, w.deps).error().display(), text);
  EXPECT_EQ(mesh::join_mesh(w.app, *w.slots, *w.state, w.deps).error().display(), text);
  // The worker start reports success but starts nothing, so the settings, slots, requests,
  // settings file and autostart all stay untouched.
  EXPECT_TRUE(mesh::start_mesh_worker(*w.state, *w.slots, w.deps));
  EXPECT_EQ(w.state->settings.snapshot(), before);
  EXPECT_FALSE(w.worker());
  EXPECT_TRUE(w.plane.requests().empty());
  EXPECT_TRUE(w.scheduler.requests().empty());
  EXPECT_FALSE(std::filesystem::exists(w.dir.path() / "tallowfinch.settings.json"));
  EXPECT_TRUE(w.app.autostart_facility.calls.empty());
}

TEST(Consent, GrantAndDeclineAreSaved) {
  World w;
  // Clears any consent the World starts with.
  w.state->settings.write([](state::AppSettings& s) { s.consent = {}; });
  auto granted = mesh::grant_consent_impl(*w.slots, *w.state, w.deps);
  ASSERT_TRUE(granted) << granted.error().display();
  EXPECT_EQ(granted->consent.granted_at, "2026-06-01T08:30:05.123Z");
  EXPECT_FALSE(granted->consent.revoked_at);
  EXPECT_EQ(granted->consent.version, "2026.06.1");
  // A grant with no revocation lets the node accept jobs from strangers.
  EXPECT_TRUE(nightweave_core::consent::may_accept_stranger_jobs(w.state->settings.snapshot().consent));

  auto declined = mesh::decline_mesh_impl(*w.slots, *w.state, w.deps);
  ASSERT_TRUE(declined);
  // Declining records a revocation time, which blocks those jobs.
  EXPECT_EQ(declined->consent.revoked_at, "2026-06-01T08:30:05.123Z");
  EXPECT_FALSE(nightweave_core::consent::may_accept_stranger_jobs(w.state->settings.snapshot().consent));
  // A fresh grant clears the revocation.
  ASSERT_TRUE(mesh::grant_consent_impl(*w.slots, *w.state, w.deps));
  EXPECT_FALSE(w.state->settings.snapshot().consent.revoked_at);
}

TEST(NodeWorker, StartFailures) {
  struct Case {
    const char* name;
    std::function<void(World&)> arrange;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"no keys by the deadline",
       [](World& w) {
         w.gate_keys.reset();
         // The keys never arrive, and the status reports blocked after 30000 ms.
         w.deps.keystore_status = [] { return state::keystore_blocked_status(30000); };
       },
       "node keys not available yet: {\"state\":\"blocked\""},
      {"no node id", [](World&) {}, "missing node_id"},
      {"revoked consent",
       [](World& w) {
         w.state->settings.write([](state::AppSettings& s) {
           s.node_id = "n";
           s.consent.revoke("t");
         });
       },
       "donor consent required before joining mesh"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    World w;
    c.arrange(w);
    auto started = mesh::start_mesh_worker(*w.state, *w.slots, w.deps);
    ASSERT_FALSE(started);
    EXPECT_THAT(started.error().display(), ::testing::StartsWith(c.error));
    EXPECT_FALSE(w.worker());
    // Each failed start leaves no worker and no agent port recorded.
    EXPECT_FALSE(w.state->agent_port.snapshot());
  }
}

TEST(NodeWorker, PortInUseNamesTheAgentPort) {
  World w;
  w.state->settings.write([](state::AppSettings& s) {
    s.joined = true;
    s.node_id = "n";
  });
  // Someone else holds the agent's own port (the test runs in a private network namespace).
  w.deps.agent_port = mesh::kAgentPort;
  // A second transport binds loopback on that port first.
  auto other = nightweave_core::agent_server::HttpTransport::start(nightweave_core::agent_server::BindAddress::loopback,
                                                                   mesh::kAgentPort, {});
  ASSERT_TRUE(other);
  auto started = mesh::start_mesh_worker(*w.state, *w.slots, w.deps);
  ASSERT_FALSE(started);
  // The error names the port that is taken.
  EXPECT_THAT(started.error().display(), ::testing::HasSubstr("port 9100 is in use"));
  EXPECT_FALSE(w.worker());
  EXPECT_FALSE(w.state->agent_port.snapshot());
  (*other)->stop();
  // Once the port is free the same start serves on it.
  ASSERT_TRUE(mesh::start_mesh_worker(*w.state, *w.slots, w.deps));
  EXPECT_EQ(w.state->agent_port.snapshot(), mesh::kAgentPort);
  EXPECT_TRUE(answers(mesh::kAgentPort));
}

TEST(NodeWorker, RevokeThenFreshConsentServesAgain) {
  Joined w;
  auto worker = w.worker();
  ASSERT_TRUE(worker);
  // Revoking stops the server but leaves it in its slot.
  ASSERT_TRUE(mesh::revoke_consent_impl(*w.slots, *w.state, "2026-06-01T09:00:00.000Z"));
  EXPECT_FALSE(worker->running->get());
  EXPECT_EQ(w.worker(), worker);  // still in its slot
  // Revoked: a start serves nobody.
  EXPECT_EQ(mesh::start_mesh_worker(*w.state, *w.slots, w.deps).error().display(),
            "donor consent required before joining mesh");
  ASSERT_TRUE(mesh::grant_consent_impl(*w.slots, *w.state, w.deps));
  // A fresh grant and a second join reuse the joined node: same id, same server running again on
  // its port, and no second registration.
  auto again = mesh::join_mesh(w.app, *w.slots, *w.state, w.deps);
  ASSERT_TRUE(again) << again.error().display();
  EXPECT_EQ(*again, w.node_id);
  EXPECT_EQ(w.worker(), worker);  // the same server on the same port
  EXPECT_TRUE(worker->running->get());
  EXPECT_EQ(w.plane.registrations().size(), 1u);
}

}  // namespace
}  // namespace mesh_test
