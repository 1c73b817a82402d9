/*
 * Names each keystore state and writes it as one JSON object: "state" first, then only that
 * state's fields, elapsed_ms before any texts, so keys follow the order given in the header. Both
 * functions dispatch with std::visit over a set of lambdas. keystore_status_json wraps the writer
 * form to give text, and the record Codec calls the writer form directly.
 */
#include "state/keystore_status.hpp"

namespace tallowfinch::state {

namespace {

// Joins several lambdas into one visitor: each lambda's operator() enters one overload set, so
// std::visit picks the lambda that matches the held alternative.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
// Deduction guide, so that Overloaded{lambda, ...} takes its base types from the lambdas given.
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace

std::string_view keystore_state_name(const KeystoreStatus& status) {
  // One lambda per alternative. A new alternative in KeystoreStatus with no lambda here fails to
  // compile, because std::visit needs a call that fits each alternative.
  return std::visit(Overloaded{[](const KeystoreNotStarted&) { return std::string_view("not_started"); },
                               [](const KeystorePending&) { return std::string_view("pending"); },
                               [](const KeystoreBlocked&) { return std::string_view("blocked"); },
                               [](const KeystoreReady&) { return std::string_view("ready"); },
                               [](const KeystoreFailed&) { return std::string_view("failed"); }},
                    status);
}

KeystoreStatus keystore_blocked_status(std::uint64_t elapsed_ms) {
  // Aggregate initialisation by position: the texts fill reason, likely_cause, impact and remedy
  // in declaration order.
  return KeystoreBlocked{elapsed_ms, "os_keystore_read_did_not_return", "keychain_acl_prompt_or_locked_keychain",
                         "node_keys_unavailable_heartbeat_deferred",
                         "answer_the_keychain_prompt_or_unlock_the_login_keychain"};
}

void write_keystore_status_json(tf::json::TextWriter& w, const KeystoreStatus& status) {
  w.begin_object();
  w.key("state");
  w.string(keystore_state_name(status));
  auto elapsed = [&](std::uint64_t ms) {
    w.key("elapsed_ms");
    w.u64(ms);
  };
  auto text = [&](std::string_view k, const std::string& v) {
    w.key(k);
    w.string(v);
  };
  // Not started adds nothing, so its object stays {"state":"not_started"}. Blocked and failed
  // write elapsed_ms before their texts.
  std::visit(Overloaded{[](const KeystoreNotStarted&) {}, [&](const KeystorePending& s) { elapsed(s.elapsed_ms); },
                        [&](const KeystoreBlocked& s) {
                          elapsed(s.elapsed_ms);
                          text("reason", s.reason);
                          text("likely_cause", s.likely_cause);
                          text("impact", s.impact);
                          text("remedy", s.remedy);
                        },
                        [&](const KeystoreReady& s) { elapsed(s.elapsed_ms); },
                        [&](const KeystoreFailed& s) {
                          elapsed(s.elapsed_ms);
                          text("reason", s.reason);
                        }},
             status);
  w.end_object();
}

std::string keystore_status_json(const KeystoreStatus& status) {
  tf::json::TextWriter w;
  write_keystore_status_json(w, status);
  return w.take();
}

}  // namespace tallowfinch::state
