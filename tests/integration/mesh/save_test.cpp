// The page's save of a record it read before a membership flow ran: the fields that the flows own
// keep what the flow left, in memory and in the file; the page's own fields change.

#include <gtest/gtest.h>

#include <functional>

#include "membership_world.hpp"
#include "mesh/consent.hpp"
#include "mesh/join.hpp"
#include "mesh/leave.hpp"
#include "mesh/node_status.hpp"
#include "state/settings_store.hpp"
#include "tf/testing/files.hpp"

namespace mesh_test {
namespace {

// The record in the settings file.
state::AppSettings file_record(World& w) {
  // Reads the record back from disk, so the check covers what the save wrote and not only the
  // in-memory copy.
  auto stored = tf::json::parse(tf::testing::read_file(w.dir.path() / "tallowfinch.settings.json"));
  EXPECT_TRUE(stored.ok());
  auto record = state::app_settings_from_value((*stored)["settings"]);
  EXPECT_TRUE(record.ok());
  // A failed parse or conversion already fails the case through the expectations above; the empty
  // record only gives the comparison something to report against.
  return record.ok() ? std::move(record).value() : state::AppSettings{};
}

// An ASSERT here returns only from this helper, so callers check HasFatalFailure afterwards to
// stop the case.
void join(World& w) { ASSERT_TRUE(mesh::join_mesh(w.app, *w.slots, *w.state, w.deps)); }

// after names the case in the trace, before_the_page_reads sets up what the page sees, and flow
// runs between the page's read and its save.
struct StaleSave {
  const char* after;
  std::function<void(World&)> before_the_page_reads;
  std::function<void(World&)> flow;
};

// Revoke, decline and leave each join first so that they act on a joined node; the grant also
// revokes first so that it has consent to restore.
const StaleSave kStaleSaves[] = {
    {"a join", [](World&) {}, join},
    {"a revoke", join,
     [](World& w) { ASSERT_TRUE(mesh::revoke_consent_impl(*w.slots, *w.state, "2026-06-01T09:00:00.000Z")); }},
    {"a decline", join, [](World& w) { ASSERT_TRUE(mesh::decline_mesh_impl(*w.slots, *w.state, w.deps)); }},
    {"a grant",
     [](World& w) {
       join(w);
       ASSERT_TRUE(mesh::revoke_consent_impl(*w.slots, *w.state, "2026-06-01T09:00:00.000Z"));
     },
     [](World& w) { ASSERT_TRUE(mesh::grant_consent_impl(*w.slots, *w.state, w.deps)); }},
    {"a leave", join, [](World& w) { ASSERT_TRUE(mesh::leave_mesh(w.app, *w.slots, *w.state, w.deps)); }},
};

TEST(StaleSave, FlowsKeepTheirFieldsAndThePageItsOwn) {
  for (const auto& c : kStaleSaves) {
    SCOPED_TRACE(std::string("after ") + c.after);
    // A fresh World per case keeps one flow's files, agents and state out of the next.
    World w;
    // Turned on before the page reads it; the page's copy turns it off below, yet the save must
    // keep it on, as it does the fields the flows own.
    w.state->settings.write([](state::AppSettings& s) { s.policy.instant_off = true; });
    c.before_the_page_reads(w);
    // Catches an ASSERT that failed inside a case's lambda, which only left that lambda.
    if (::testing::Test::HasFatalFailure()) return;
    state::AppSettings page = state::settings_snapshot(*w.state);
    c.flow(w);
    if (::testing::Test::HasFatalFailure()) return;
    const state::AppSettings live = state::settings_snapshot(*w.state);
    // Proves the flow changed something, so the page's copy really is stale when it is saved.
    ASSERT_NE(live, page);

    // The page's own changes to its stale copy.
    page.models_ready = true;
    page.node_name = "named on the page";
    page.policy.idle_threshold_minutes = 9;
    page.policy.instant_off = false;
    page.engine_enabled = false;
    page.min_allowed_build = 7;
    ASSERT_TRUE(state::save_settings_impl(*w.state, *w.slots, page));

    const state::AppSettings memory = state::settings_snapshot(*w.state);
    state::AppSettings in_file = memory;
    // The file is expected to hold the in-memory record without its keys.
    in_file.keys.reset();
    EXPECT_EQ(file_record(w), in_file);
    // These values must match the flow's result taken before the save, not the page's stale copy.
    EXPECT_EQ(memory.joined, live.joined);
    EXPECT_EQ(memory.node_id, live.node_id);
    EXPECT_EQ(memory.enroll_token, live.enroll_token);
    EXPECT_EQ(memory.scheduler_url, live.scheduler_url);
    EXPECT_EQ(memory.consent, live.consent);
    EXPECT_EQ(memory.policy.user_paused, live.policy.user_paused);
    EXPECT_TRUE(memory.policy.instant_off);
    EXPECT_EQ(memory.autostart, live.autostart);
    EXPECT_EQ(memory.keys, live.keys);
    // The page's own fields take the page's values.
    EXPECT_TRUE(memory.models_ready);
    EXPECT_EQ(memory.node_name, "named on the page");
    EXPECT_EQ(memory.policy.idle_threshold_minutes, 9u);
    EXPECT_FALSE(memory.engine_enabled);
    EXPECT_EQ(memory.min_allowed_build, 7u);
  }
}

}  // namespace
}  // namespace mesh_test
