// The join flow switched on, against the identity service, control plane and scheduler stand-ins
// and a real agent server.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "membership_world.hpp"
#include "mesh/commands.hpp"
#include "mesh/join.hpp"
#include "mesh/keystore_gate.hpp"
#include "tf/http.hpp"
#include "tf/testing/files.hpp"

namespace mesh_test {
namespace {

// Asks the agent's /health on loopback; a failed request or any status other than 200 yields "<no
// answer>", otherwise the node_id from the JSON body.
std::string health_node_id(std::uint16_t port) {
  tf::http::Request r;
  r.url = "http://127.0.0.1:" + std::to_string(port) + "/health";
  auto got = tf::http::send(r);
  if (!got || got->status != 200) return "<no answer>";
  return tf::json::parse(got->body).value()["node_id"].get<std::string>();
}

TEST(Join, SuccessRecordsTheMembershipOnly) {
  World w;
  // A pause made while the join runs (here: as the agent starts) survives the write-back.
  auto real_start = w.deps.start_agent;
  w.deps.start_agent = [&](mesh::AgentStart start) {
    w.state->settings.write([](state::AppSettings& s) { s.policy.user_paused = true; });
    return real_start(std::move(start));
  };
  // A node id with a space and a slash checks that the scheduler's id is carried through verbatim.
  w.scheduler.enrollment().set_next_node_id("node 7/a");
  auto joined = mesh::join_mesh(w.app, *w.slots, *w.state, w.deps);
  // On failure the message adds the plane's and the scheduler's last refusal.
  ASSERT_TRUE(joined) << joined.error().display() << " " << w.plane.last_refusal() << " "
                      << w.scheduler.enrollment().last_refusal();
  EXPECT_EQ(*joined, "node 7/a");

  const auto s = w.state->settings.snapshot();
  EXPECT_TRUE(s.joined);
  EXPECT_EQ(s.node_id, "node 7/a");
  EXPECT_EQ(s.enroll_token, "enroll-token-1");
  // The scheduler URL is stored with a trailing slash.
  EXPECT_EQ(s.scheduler_url, w.scheduler.base_url() + "/");
  EXPECT_EQ(s.node_name, "studio.local");
  EXPECT_EQ(s.warm_models, std::vector<std::string>{"served:1b"});  // nothing warm, nothing installed
  EXPECT_TRUE(s.autostart);
  EXPECT_TRUE(s.policy.user_paused);
  // The in-memory settings hold the keys, and they were stored exactly once.
  EXPECT_EQ(s.keys, w.keys);
  EXPECT_EQ(w.keys_stored.load(), 1);
  EXPECT_EQ(w.app.autostart_facility.calls, std::vector<std::string>{"enable"});

  // The settings file records the node id but none of the key material.
  const std::string stored = tf::testing::read_file(w.dir.path() / "tallowfinch.settings.json");
  EXPECT_THAT(stored, ::testing::HasSubstr("\"node_id\":\"node 7/a\""));
  EXPECT_THAT(stored, ::testing::Not(::testing::HasSubstr("\"keys\"")));
  EXPECT_THAT(stored, ::testing::Not(::testing::HasSubstr("sign_private")));

  // The agent runs under the scheduler's node id, recorded as the node worker and the agent port.
  auto worker = w.worker();
  ASSERT_TRUE(worker);
  EXPECT_EQ(w.state->agent_port.snapshot(), worker->port);
  EXPECT_EQ(health_node_id(worker->port), "node 7/a");
  // The agent's trust domain is SELF_DEVICE: followed by the node id.
  EXPECT_EQ(worker->agent->read_config([](const auto& c) { return c.trust_domain; }), "SELF_DEVICE:node 7/a");
  auto enrollments = w.scheduler.enrollment().enrollments();
  ASSERT_EQ(enrollments.size(), 1u);
  // The enrollment told the scheduler which port the agent serves on, along with the enrollment
  // token.
  EXPECT_EQ(enrollments[0].body["agent_port"], worker->port);
  EXPECT_EQ(enrollments[0].body["token"], "enroll-token-1");
  // The registration used the initial access token and named the product.
  EXPECT_EQ(w.plane.registrations().at(0).identity_jwt, "access-0");
  EXPECT_EQ(w.plane.registrations().at(0).product, "tallowfinch");
}

TEST(Join, AuthorisationRefusalsGetOneRefreshAndOneRetry) {
  struct Case {
    const char* name;
    std::function<void(World&)> arrange;
    bool refreshed;
    std::string error;  // empty: joined
  };
  // Each case sets up a refusal, says whether one token refresh is expected, and gives the final
  // error, where empty means the join succeeds.
  const std::vector<Case> cases = {
      {"401 for the old token", [](World& w) { w.plane.reject_identity_token("access-0"); }, true, ""},
      {"expired in the text",
       [](World& w) { w.plane.script(tf_fakes::HttpReply::json(403, "{\"error\":\"Token EXPIRED\"}")); }, true, ""},
      {"inactive in the text", [](World& w) { w.plane.script(tf_fakes::HttpReply::json(400, "account Inactive")); },
       true, ""},
      {"500 gets none", [](World& w) { w.plane.script(tf_fakes::HttpReply::json(500, "down")); }, false,
       "registration rejected: status 500 Internal Server Error: down"},
      {"a second refusal is final",
       [](World& w) {
         // Two scripted 401s: the first triggers the refresh, and the retry meets the second,
         // which ends the join.
         w.plane.script(tf_fakes::HttpReply::json(401, "no"));
         w.plane.script(tf_fakes::HttpReply::json(401, "still no"));
       },
       true, "registration rejected: status 401 Unauthorized: still no"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    World w;
    c.arrange(w);
    auto joined = mesh::join_mesh(w.app, *w.slots, *w.state, w.deps);
    // At most one refresh per join.
    EXPECT_EQ(w.identity.refreshes_answered(), c.refreshed ? 1 : 0);
    if (c.error.empty()) {
      ASSERT_TRUE(joined) << joined.error().display();
      // After a refresh the successful registration carries the new access token, not access-0.
      EXPECT_EQ(w.plane.registrations().at(0).identity_jwt, w.deps.sessions->get_login_state()->access_token);
      EXPECT_NE(w.plane.registrations().at(0).identity_jwt, "access-0");
    } else {
      ASSERT_FALSE(joined);
      EXPECT_EQ(joined.error().display(), c.error);
      // A failed join leaves the node unjoined and starts no agent.
      EXPECT_FALSE(w.state->settings.snapshot().joined);
      EXPECT_TRUE(w.agents.empty());
    }
  }
}

TEST(Join, RefreshAnswered401DeletesTheSession) {
  World w;
  w.plane.reject_identity_token("access-0");
  // The refresh itself is answered 401, so there is no token to retry with.
  w.identity.set({.refresh_status = 401});
  auto joined = mesh::join_mesh(w.app, *w.slots, *w.state, w.deps);
  ASSERT_FALSE(joined);
  EXPECT_EQ(joined.error().display(), "session expired \xE2\x80\x94 please sign in again");
  // The stored session is deleted, so the user must sign in again.
  EXPECT_FALSE(auth::read_keychain_session(*w.secrets));
  // The first registration was refused by rejecting the token, so none was recorded.
  EXPECT_TRUE(w.plane.registrations().empty());
}

TEST(Join, EarlyRefusals) {
  struct Case {
    const char* name;
    std::function<void(World&)> arrange;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"switch off", [](World& w) { w.deps.contribute_enabled = false; },
       "Contributing idle compute is not available in this version."},
      {"signed out", [](World& w) { (void)auth::delete_keychain_session(*w.secrets); }, "please sign in first"},
      {"no consent",
       [](World& w) {
         w.state->settings.write([](state::AppSettings& s) { s.consent.revoke("2026-06-01T09:00:00.000Z"); });
       },
       "donor consent required before joining mesh"},
      {"keys never came",
       [](World& w) {
         // With gate_keys reset the keys never arrive, and the status reports blocked after 15000
         // ms; the error embeds that status JSON, so only its start is compared.
         w.gate_keys.reset();
         w.deps.keystore_status = [] { return state::keystore_blocked_status(15000); };
       },
       "node keys not available yet, cannot enroll: {\"state\":\"blocked\",\"elapsed_ms\":15000,"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    World w;
    c.arrange(w);
    auto joined = mesh::join_mesh(w.app, *w.slots, *w.state, w.deps);
    ASSERT_FALSE(joined);
    // StartsWith, because some messages end with text that can vary.
    EXPECT_THAT(joined.error().display(), ::testing::StartsWith(c.error));
    // Each refusal comes before any request: no control-plane call, no key stored, no settings
    // file written.
    EXPECT_TRUE(w.plane.requests().empty());
    EXPECT_EQ(w.keys_stored.load(), 0);
    EXPECT_FALSE(std::filesystem::exists(w.dir.path() / "tallowfinch.settings.json"));
  }
}

TEST(Join, AlreadyJoinedOnlyStartsTheWorker) {
  World w;
  w.state->settings.write([](state::AppSettings& s) {
    s.joined = true;
    s.node_id = "node-42";
    s.warm_models = {"llama3:8b"};
  });
  // Already joined: the join only starts the worker under the stored node id, with no plane or
  // scheduler request.
  auto joined = mesh::join_mesh(w.app, *w.slots, *w.state, w.deps);
  ASSERT_TRUE(joined) << joined.error().display();
  EXPECT_EQ(*joined, "node-42");
  EXPECT_TRUE(w.plane.requests().empty());
  EXPECT_TRUE(w.scheduler.requests().empty());
  auto worker = w.worker();
  ASSERT_TRUE(worker);
  EXPECT_EQ(health_node_id(worker->port), "node-42");
  EXPECT_EQ(w.state->agent_port.snapshot(), worker->port);
}

TEST(Join, EnrollmentRefusedClosesTheAgentAgain) {
  World w;
  // The scheduler refuses enrollment with 403 after the agent has already started.
  w.scheduler.enrollment().script(tf_fakes::HttpReply::json(403, "{}"));
  auto joined = mesh::join_mesh(w.app, *w.slots, *w.state, w.deps);
  ASSERT_FALSE(joined);
  EXPECT_EQ(joined.error().display(), "enrollment rejected by the scheduler");
  // Exactly one agent was started, and it is stopped again: it no longer runs or answers, holds no
  // slot, no agent port is recorded, and the node stays unjoined.
  ASSERT_EQ(w.agents.size(), 1u);
  EXPECT_FALSE(w.agents[0]->running->get());
  EXPECT_EQ(health_node_id(w.agents[0]->port), "<no answer>");
  EXPECT_FALSE(w.worker());
  EXPECT_FALSE(w.state->agent_port.snapshot());
  EXPECT_FALSE(w.state->settings.snapshot().joined);
}

TEST(Join, ConcurrentJoinsShareOneRun) {
  World w;
  mesh::JoinGate gate;
  // Results start as join_interrupted errors, so a thread that never assigned its slot would show
  // up as a failure.
  std::vector<mesh::JoinResult> results(4,
                                        tf::err(mesh::MeshError(mesh::MeshError::Kind::join_interrupted, "not run")));
  std::vector<std::thread> threads;
  for (auto& r : results) {
    // All four threads pass the same gate to join_mesh_once.
    threads.emplace_back([&] { r = mesh::join_mesh_once(gate, w.app, *w.slots, *w.state, w.deps); });
  }
  // All threads are joined before any result is read.
  for (auto& t : threads) t.join();
  for (const auto& r : results) {
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(*r, *results[0]);
  }
  // Late callers may find the first run finished and take the joined path: still one registration.
  EXPECT_EQ(w.plane.registrations().size(), 1u);
  EXPECT_EQ(w.scheduler.enrollment().enrollments().size(), 1u);
}

// A join that throws something other than a std::exception still answers the page, and the next
// auto_join_mesh runs instead of waiting behind a gate left busy.
TEST(Join, TheNextJoinRunsAfterANonStandardThrow) {
  World w;
  mesh::JoinGate joins;
  auto real_assess = w.deps.assess_host;
  // Throwing an int, which is not a std::exception, exercises the catch-all path.
  w.deps.assess_host = []() -> nightweave_core::assessment::AssessmentResult { throw 7; };
  std::vector<core::Reply> replies;
  auto respond = [&](core::Reply r) { replies.push_back(std::move(r)); };
  try {
    mesh::auto_join_mesh_cmd(joins, w.app, *w.slots, *w.state, w.deps, respond);
  } catch (...) {
    // What the command table does with a body that throws: it answers for it and carries on.
  }
  // The command still answered once, with the interrupted error.
  ASSERT_EQ(replies.size(), 1u);
  ASSERT_FALSE(replies[0]);
  EXPECT_EQ(replies[0].error(), "the join was interrupted");

  w.deps.assess_host = real_assess;
  // With the real assessment restored, this call runs now instead of queueing behind a gate left
  // busy.
  mesh::auto_join_mesh_cmd(joins, w.app, *w.slots, *w.state, w.deps, respond);
  ASSERT_EQ(replies.size(), 2u);  // answered at once: the gate was free
  ASSERT_TRUE(replies[1]) << replies[1].error();
  EXPECT_TRUE(w.state->settings.snapshot().joined);
}

}  // namespace
}  // namespace mesh_test
