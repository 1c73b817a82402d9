#pragma once
// How far the boot-time read of the node keys got, and its JSON form: one object whose first key
// is "state" (the state's name), followed by that state's fields in order. Written only.
//
//   not_started  {"state":"not_started"}
//   pending      {"state":"pending","elapsed_ms":0}
//   blocked      {"state":"blocked","elapsed_ms":15000,"reason":…,"likely_cause":…,"impact":…,"remedy":…}
//   ready        {"state":"ready","elapsed_ms":120}
//   failed       {"state":"failed","elapsed_ms":80,"reason":…}

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "tf/json.hpp"
#include "tf/record.hpp"

namespace tallowfinch::state {

// elapsed_ms: whole milliseconds on the monotonic clock since the read started.
struct KeystoreNotStarted {
  bool operator==(const KeystoreNotStarted&) const = default;
};
struct KeystorePending {
  std::uint64_t elapsed_ms = 0;
  bool operator==(const KeystorePending&) const = default;
};
struct KeystoreBlocked {
  std::uint64_t elapsed_ms = 0;
  std::string reason;
  std::string likely_cause;
  std::string impact;
  std::string remedy;
  bool operator==(const KeystoreBlocked&) const = default;
};
struct KeystoreReady {
  std::uint64_t elapsed_ms = 0;
  bool operator==(const KeystoreReady&) const = default;
};
struct KeystoreFailed {
  std::uint64_t elapsed_ms = 0;
  std::string reason;
  bool operator==(const KeystoreFailed&) const = default;
};

using KeystoreStatus =
    std::variant<KeystoreNotStarted, KeystorePending, KeystoreBlocked, KeystoreReady, KeystoreFailed>;

// "not_started", "pending", "blocked", "ready", "failed".
std::string_view keystore_state_name(const KeystoreStatus& status);

// A blocked status with the four fixed texts; only elapsed_ms varies.
KeystoreStatus keystore_blocked_status(std::uint64_t elapsed_ms);

void write_keystore_status_json(tf::json::TextWriter& w, const KeystoreStatus& status);
std::string keystore_status_json(const KeystoreStatus& status);

}  // namespace tallowfinch::state

// Lets a record hold a keystore status as a field (written only).
template <>
struct tf::json::Codec<tallowfinch::state::KeystoreStatus> {
  static void write(TextWriter& w, const tallowfinch::state::KeystoreStatus& s) {
    tallowfinch::state::write_keystore_status_json(w, s);
  }
};
