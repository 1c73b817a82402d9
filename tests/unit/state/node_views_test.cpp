// The node status view and the keystore status: golden texts of each.
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "state/keystore_status.hpp"
#include "state/node_views.hpp"

namespace {

using tallowfinch::state::KeystoreStatus;
using tallowfinch::state::NodeStatusView;

// Each status variant is checked for both its state name and its full text, and every text opens
// with that same name under "state".
TEST(KeystoreStatusJson, EveryStateStartsWithItsName) {
  struct Case {
    // Built from each of the five state types in turn. The blocked one comes from
    // keystore_blocked_status, which adds a fixed reason, likely cause, impact and remedy to the
    // elapsed time.
    KeystoreStatus status;
    const char* name;
    // The failed case shows a quote and a newline in the reason coming out escaped; the ready case
    // shows elapsed_ms reaching the largest 64-bit value.
    const char* text;
  } cases[] = {
      {tallowfinch::state::KeystoreNotStarted{}, "not_started", R"({"state":"not_started"})"},
      {tallowfinch::state::KeystorePending{0}, "pending", R"({"state":"pending","elapsed_ms":0})"},
      {tallowfinch::state::keystore_blocked_status(15999), "blocked",
       R"({"state":"blocked","elapsed_ms":15999,"reason":"os_keystore_read_did_not_return",)"
       R"("likely_cause":"keychain_acl_prompt_or_locked_keychain","impact":"node_keys_unavailable_heartbeat_deferred",)"
       R"("remedy":"answer_the_keychain_prompt_or_unlock_the_login_keychain"})"},
      {tallowfinch::state::KeystoreReady{18446744073709551615u}, "ready",
       R"({"state":"ready","elapsed_ms":18446744073709551615})"},
      {tallowfinch::state::KeystoreFailed{80, "keychain said \"no\"\n"}, "failed",
       R"({"state":"failed","elapsed_ms":80,"reason":"keychain said \"no\"\n"})"},
  };
  // Name and text are checked together, so a variant cannot produce the right text under a wrong
  // name.
  for (const auto& c : cases) {
    EXPECT_EQ(tallowfinch::state::keystore_state_name(c.status), c.name);
    EXPECT_EQ(tallowfinch::state::keystore_status_json(c.status), c.text);
  }
}

// A view just after start-up: only state, engine_enabled and the two keystore fields are set, and
// every counter stays at its default.
NodeStatusView sleeping() {
  NodeStatusView v;
  v.state = "SLEEPING";
  v.engine_enabled = true;
  v.keystore = tallowfinch::state::KeystorePending{0};
  v.keystore_explain = "Reading this Mac's identity from the keychain.";
  return v;
}

TEST(NodeStatusViewJson, GoldenTexts) {
  // Right after start-up: no counters, no agent port.
  EXPECT_EQ(
      tallowfinch::state::write_node_status_json(sleeping()),
      R"({"state":"SLEEPING","activity_pct":0,"jobs_today":0,"tokens_today":0,"credit_cents_today":0,)"
      R"("credit_cents_total":0,"enrolled":false,"consent_active":false,"agent_port":null,"idle_seconds":0.0,)"
      R"("models":[],"inflight_count":0,"receipts_written":0,"engine_enabled":true,"engine_running":false,)"
      R"("keystore":{"state":"pending","elapsed_ms":0},"keystore_explain":"Reading this Mac's identity from the keychain."})");

  // Extreme values: the largest 32-bit and 64-bit unsigned counts, a negative credit, and the
  // smallest signed 64-bit total. That total is formed as -9223372036854775807 - 1 because
  // 9223372036854775808 does not fit in the signed type.
  NodeStatusView working{.state = "WORKING",
                         .activity_pct = 255,
                         .jobs_today = 4294967295u,
                         .tokens_today = 18446744073709551615u,
                         .credit_cents_today = -12,
                         .credit_cents_total = -9223372036854775807 - 1,
                         .enrolled = true,
                         .consent_active = true,
                         .agent_port = 9100,
                         .idle_seconds = 0.1 + 0.2,
                         .models = {"llama3.2:3b", "phi3:mini"},
                         .inflight_count = 2,
                         .receipts_written = 7,
                         .engine_enabled = false,
                         .engine_running = false,
                         .keystore = tallowfinch::state::KeystoreReady{42},
                         .keystore_explain = ""};
  // An idle_seconds of 0.1 + 0.2 is written as 0.30000000000000004, with enough digits to read
  // back as the same double.
  EXPECT_EQ(
      tallowfinch::state::write_node_status_json(working),
      R"({"state":"WORKING","activity_pct":255,"jobs_today":4294967295,"tokens_today":18446744073709551615,)"
      R"("credit_cents_today":-12,"credit_cents_total":-9223372036854775808,"enrolled":true,"consent_active":true,)"
      R"("agent_port":9100,"idle_seconds":0.30000000000000004,"models":["llama3.2:3b","phi3:mini"],)"
      R"("inflight_count":2,"receipts_written":7,"engine_enabled":false,"engine_running":false,)"
      R"("keystore":{"state":"ready","elapsed_ms":42},"keystore_explain":""})");
}

TEST(NodeStatusViewJson, IdleSecondsNullOnlyWhenNotFinite) {
  struct Case {
    double idle;
    const char* text;
  } cases[] = {
      {0.0, "0.0"},
      {12.5, "12.5"},
      {1e16, "1e+16"},
      {std::nan(""), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& c : cases) {
    NodeStatusView v = sleeping();
    v.idle_seconds = c.idle;
    // The search includes the trailing comma, so the whole value must match rather than a prefix
    // of a longer number; 1e16 comes out in exponent form.
    EXPECT_NE(tallowfinch::state::write_node_status_json(v).find(std::string(R"("idle_seconds":)") + c.text + ","),
              std::string::npos)
        << c.text;
  }
}

// write_agent_port writes null for an empty port and a plain decimal across the full 16-bit range,
// 0 and 65535 included.
TEST(NodeStatusViewJson, AgentPortWriter) {
  for (auto [port, text] : {std::pair<std::optional<std::uint16_t>, const char*>{std::nullopt, "null"},
                            {std::uint16_t{0}, "0"},
                            {std::uint16_t{9100}, "9100"},
                            {std::uint16_t{65535}, "65535"}}) {
    tf::json::TextWriter w;
    tallowfinch::state::write_agent_port(w, port);
    EXPECT_EQ(w.text(), text);
  }
}

}  // namespace
