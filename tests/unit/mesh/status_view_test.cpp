// The node status view as the page receives it: golden texts.
#include <gtest/gtest.h>

#include "mesh/node_status.hpp"
#include "state/app_state.hpp"

namespace tallowfinch::mesh {
namespace {

// The view is serialized to JSON, so the tests compare the exact text, including field order.
std::string view_text(const tallowfinch::state::AppState& app, const tallowfinch::mesh::KeystoreGate& gate) {
  return tallowfinch::state::write_node_status_json(build_status_view(app, gate));
}

// The fixed tail and head around the parts each case changes.
std::string golden(const std::string& head, const std::string& middle, const std::string& keystore) {
  // Plain concatenation: head and middle each end in a comma, so keystore must hold the last
  // fields without one.
  return "{" + head + middle + keystore + "}";
}

// The state and counters of a freshly made app state.
const std::string sleeping_head =
    R"("state":"SLEEPING","activity_pct":0,"jobs_today":0,"tokens_today":0,"credit_cents_today":0,"credit_cents_total":0,)";

// A fresh app: not enrolled, agent_port null, engine enabled but not running, keystore not_started
// with an empty explanation.
TEST(StatusView, RightAfterStartUp) {
  auto app = tallowfinch::state::app_state_new(nullptr);
  tallowfinch::mesh::KeystoreGate gate;
  EXPECT_EQ(view_text(*app, gate),
            R"({"state":"SLEEPING","activity_pct":0,"jobs_today":0,"tokens_today":0,"credit_cents_today":0,)"
            R"("credit_cents_total":0,"enrolled":false,"consent_active":false,"agent_port":null,"idle_seconds":0.0,)"
            R"("models":[],"inflight_count":0,"receipts_written":0,"engine_enabled":true,"engine_running":false,)"
            R"("keystore":{"state":"not_started"},"keystore_explain":""})");
}

// Consent shows active only with a grant time, no revocation and version "2026.06.1"; "2026.06.10"
// and "2026.06" are both inactive, so a version that only shares a prefix does not count.
TEST(StatusView, ConsentCases) {
  struct Case {
    std::optional<std::string> granted;
    std::optional<std::string> revoked;
    std::string version;
    bool active;
  } cases[] = {
      {"2026-06-01T08:30:05.123Z", std::nullopt, "2026.06.1", true},
      {"2026-06-01T08:30:05.123Z", std::nullopt, "2026.06.10", false},
      {"2026-06-01T08:30:05.123Z", std::nullopt, "2026.06", false},
      {"2026-06-01T08:30:05.123Z", "2026-06-02T08:30:05.123Z", "2026.06.1", false},
      {std::nullopt, std::nullopt, "2026.06.1", false},
  };
  tallowfinch::mesh::KeystoreGate gate;
  for (const auto& c : cases) {
    auto app = tallowfinch::state::app_state_new(nullptr);
    app->settings.write([&](tallowfinch::state::AppSettings& s) { s.consent = {c.granted, c.revoked, c.version}; });
    std::string text = view_text(*app, gate);
    // The version is streamed into the failure message to name the failing case.
    EXPECT_NE(text.find(std::string(R"("consent_active":)") + (c.active ? "true" : "false")), std::string::npos)
        << c.version;
  }
}

TEST(StatusView, CountersWithNegativeCountsShowZero) {
  auto app = tallowfinch::state::app_state_new(nullptr);
  app->activity.write([](tallowfinch::state::NodeActivity& a) {
    a.state = tallowfinch::state::NodeRunState::working;
    a.activity_pct = 42;
    a.idle_seconds = 12.5;
    // The text shows credit_cents_total as -7, credit_cents_today 12, tokens_today 3400 and
    // jobs_today 4, while inflight_count and receipts_written read 0.
    a.counters = tallowfinch::state::ActivityCounters{{"llama3.2:3b", "phi3:mini"}, -7, 12, 3400, -3, -1, 4};
  });
  app->settings.write([](tallowfinch::state::AppSettings& s) {
    s.joined = true;
    s.engine_enabled = false;
  });
  // A port set in the state replaces null in the text.
  app->agent_port.replace(std::uint16_t{9100});
  tallowfinch::mesh::KeystoreGate gate;
  // Ready shows its elapsed time and an empty keystore_explain.
  gate.store_status(tallowfinch::state::KeystoreReady{120});
  EXPECT_EQ(view_text(*app, gate),
            R"({"state":"WORKING","activity_pct":42,"jobs_today":4,"tokens_today":3400,"credit_cents_today":12,)"
            R"("credit_cents_total":-7,"enrolled":true,"consent_active":false,"agent_port":9100,"idle_seconds":12.5,)"
            R"("models":["llama3.2:3b","phi3:mini"],"inflight_count":0,"receipts_written":0,"engine_enabled":false,)"
            R"("engine_running":false,"keystore":{"state":"ready","elapsed_ms":120},"keystore_explain":""})");
}

// Blocked carries the same reason, likely_cause, impact and remedy as the watchdog's log line;
// failed carries its reason; keystore_explain is the status message text, with 15999 ms shown as
// 15s.
TEST(StatusView, EachKeystoreState) {
  const std::string middle =
      R"("enrolled":false,"consent_active":false,"agent_port":null,"idle_seconds":0.0,"models":[],)"
      R"("inflight_count":0,"receipts_written":0,"engine_enabled":true,"engine_running":false,)";
  struct Case {
    tallowfinch::state::KeystoreStatus status;
    std::string keystore;
  } cases[] = {
      {tallowfinch::state::KeystorePending{0},
       R"("keystore":{"state":"pending","elapsed_ms":0},"keystore_explain":"Reading this Mac's identity from the keychain.")"},
      {tallowfinch::state::keystore_blocked_status(15999),
       R"("keystore":{"state":"blocked","elapsed_ms":15999,"reason":"os_keystore_read_did_not_return",)"
       R"("likely_cause":"keychain_acl_prompt_or_locked_keychain","impact":"node_keys_unavailable_heartbeat_deferred",)"
       R"("remedy":"answer_the_keychain_prompt_or_unlock_the_login_keychain"},)"
       "\"keystore_explain\":\"Waiting 15s for macOS to release this Mac's identity from the keychain \u2014 answer "
       "the keychain prompt (or unlock your login keychain) and contribution resumes on its own. Nothing else is "
       "broken.\""},
      {tallowfinch::state::KeystoreReady{40000},
       R"("keystore":{"state":"ready","elapsed_ms":40000},"keystore_explain":"")"},
      {tallowfinch::state::KeystoreFailed{80, "invalid stored keys"},
       R"("keystore":{"state":"failed","elapsed_ms":80,"reason":"invalid stored keys"},)"
       R"("keystore_explain":"This Mac's identity could not be read from the keychain (invalid stored keys). )"
       R"(Contribution stays off until that clears.")"},
  };
  // One app state for all cases and a new gate for each, so only the keystore part of the text
  // changes.
  auto app = tallowfinch::state::app_state_new(nullptr);
  for (const auto& c : cases) {
    tallowfinch::mesh::KeystoreGate gate;
    gate.store_status(c.status);
    EXPECT_EQ(view_text(*app, gate), golden(sleeping_head, middle, c.keystore));
  }
}

}  // namespace
}  // namespace tallowfinch::mesh
