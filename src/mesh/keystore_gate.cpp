/*
 * Runs the one node-key read of the process on a reader thread, while a watchdog thread rewrites
 * the status as blocked once per cycle until the read reaches ready or failed. The reader stores
 * the keys in the gate, installs them in the settings record, marks ready and then starts the
 * late-arrival worker; a failed load or an unstarted reader thread stores failed with its reason.
 * Waiters poll the gate's copies and never block on the read itself.
 */
#include "mesh/keystore_gate.hpp"

#include <mutex>
#include <thread>
#include <variant>

#include <fmt/format.h>

#include "core/executor.hpp"
#include "mesh/errors.hpp"
#include "tf/diag.hpp"

namespace tallowfinch::mesh {
namespace {

// Ready and failed both end the read: the watchdog stops rewriting, and waiters stop waiting.
bool is_final(const KeystoreStatus& s) {
  return std::holds_alternative<state::KeystoreReady>(s) || std::holds_alternative<state::KeystoreFailed>(s);
}

// A clock reading at or before the start gives 0, so the unsigned count cannot wrap; for example,
// a start at 5000 ms and a now of 20000 ms give 15000.
std::uint64_t elapsed_ms(ReadDeps::Instant start, ReadDeps::Instant now) {
  if (now <= start) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now - start).count());
}

// The thread holds the gate and the deps through its shared pointers, and it ends on the first
// wake-up after the status turns final, so it outlives the read by at most one cycle.
void watchdog_loop(std::shared_ptr<KeystoreGate> gate, std::shared_ptr<const ReadDeps> deps, ReadDeps::Instant start) {
  for (;;) {
    deps->sleep_watchdog_cycle();
    std::uint64_t ms = elapsed_ms(start, deps->now());
    // The test and the replacement happen under one lock: a final status is never overwritten.
    if (!gate->replace_unless_final(state::keystore_blocked_status(ms))) return;
    tf::diag::log(
        "keystore_read_blocked elapsed_ms={} reason=os_keystore_read_did_not_return "
        "likely_cause=keychain_acl_prompt_or_locked_keychain impact=node_keys_unavailable_heartbeat_deferred "
        "remedy=answer_the_keychain_prompt_or_unlock_the_login_keychain boot_gated=false",
        ms);
  }
}

// Failed is final: from here on, the watchdog's next replace_unless_final returns false and its
// loop ends.
void record_failure(KeystoreGate& gate, std::uint64_t ms, const std::string& reason) {
  gate.store_status(state::KeystoreFailed{ms, reason});
  tf::diag::log(
      "keystore_read_failed elapsed_ms={} reason={} keys_installed=false "
      "impact=node_keys_unavailable_heartbeat_deferred",
      ms, reason);
}

// The keys reach the gate before ready is stored, so a waiter that sees ready and then reads
// node_keys finds them; the late-arrival worker starts last, once the settings hold the keys.
void read_thread(std::shared_ptr<KeystoreGate> gate, std::shared_ptr<const ReadDeps> deps, ReadDeps::Instant start) {
  auto loaded = deps->load_keys();
  std::uint64_t ms = elapsed_ms(start, deps->now());
  if (!loaded) {
    record_failure(*gate, ms, loaded.error().display());
    return;
  }
  // Each step under its own lock, never two at once: gate keys, settings, status.
  gate->store_keys(*loaded);
  deps->install_in_settings(*loaded);
  gate->store_status(state::KeystoreReady{ms});
  tf::diag::log("keystore_read_completed elapsed_ms={} source=os_keystore keys_installed=true", ms);
  deps->spawn_late_arrival_worker();
}

}  // namespace

// ---- the gate --------------------------------------------------------------------------------

KeystoreStatus KeystoreGate::status_snapshot() const {
  std::shared_lock lock(status_mutex_);
  return status_;
}

std::optional<NodeKeys> KeystoreGate::node_keys() const {
  std::shared_lock lock(keys_mutex_);
  return keys_;
}

// The exchange returns the old value, so only the call that turns false into true gets true.
bool KeystoreGate::mark_started() { return !started_.exchange(true, std::memory_order_acq_rel); }

void KeystoreGate::store_status(KeystoreStatus status) {
  std::unique_lock lock(status_mutex_);
  status_ = std::move(status);
}

// The test and the write share one lock, so a ready or failed stored by the reader is never
// overwritten by blocked.
bool KeystoreGate::replace_unless_final(const KeystoreStatus& status) {
  std::unique_lock lock(status_mutex_);
  if (is_final(status_)) return false;
  status_ = status;
  return true;
}

void KeystoreGate::store_keys(NodeKeys keys) {
  std::unique_lock lock(keys_mutex_);
  keys_ = std::move(keys);
}

// ---- reading ---------------------------------------------------------------------------------

std::string keystore_status_message(const KeystoreStatus& status) {
  if (std::holds_alternative<state::KeystorePending>(status)) return "Reading this Mac's identity from the keychain.";
  if (const auto* b = std::get_if<state::KeystoreBlocked>(&status); b != nullptr) {
    // Integer division rounds down: 29999 ms shows as 29s.
    return fmt::format(
        "Waiting {}s for macOS to release this Mac's identity from the keychain \u2014 answer the keychain prompt "
        "(or unlock your login keychain) and contribution resumes on its own. Nothing else is broken.",
        b->elapsed_ms / 1000);
  }
  if (const auto* f = std::get_if<state::KeystoreFailed>(&status); f != nullptr) {
    return fmt::format(
        "This Mac's identity could not be read from the keychain ({}). Contribution stays off until that clears.",
        f->reason);
  }
  // Not started and ready fall through to empty text.
  return "";
}

ReadDeps default_read_deps() {
  ReadDeps deps;
  deps.now = [] { return std::chrono::steady_clock::now(); };
  deps.sleep_watchdog_cycle = [] { std::this_thread::sleep_for(std::chrono::seconds(15)); };
  deps.start_thread = core::start_named_thread;
  return deps;
}

void start_keystore_read(std::shared_ptr<KeystoreGate> gate, ReadDeps deps) {
  // Later calls return here and leave the first call's status and threads as they are.
  if (!gate->mark_started()) return;
  ReadDeps::Instant start = deps.now();
  gate->store_status(state::KeystorePending{0});
  tf::diag::line(
      "keystore_read_started thread=tf-keystore service=nightweave account=node-keys-v1 blocking=false "
      "on_thread=background note=boot_never_waits_for_this");

  // Both threads share one copy of the deps, so the clock and the loader outlive this call.
  auto shared = std::make_shared<const ReadDeps>(std::move(deps));
  auto watchdog =
      shared->start_thread("tf-keystore-watchdog", [gate, shared, start] { watchdog_loop(gate, shared, start); });
  if (!watchdog) {
    // The read still ends in ready or failed; only the blocked status is lost.
    tf::diag::log("keystore_watchdog_not_started reason={}", watchdog.error());
  }
  auto reader = shared->start_thread("tf-keystore", [gate, shared, start] { read_thread(gate, shared, start); });
  if (!reader) {
    // Without a reader thread, failed is stored here, so the status still ends final and waiters
    // return at once.
    record_failure(*gate, elapsed_ms(start, shared->now()),
                   MeshError(MeshError::Kind::keystore_thread_not_started, reader.error()).display());
  }
}

std::optional<NodeKeys> wait_for_node_keys(const KeystoreGate& gate, std::chrono::milliseconds budget,
                                           const std::function<ReadDeps::Instant()>& now,
                                           const std::function<void(std::chrono::milliseconds)>& sleep) {
  const ReadDeps::Instant deadline = now() + budget;
  for (;;) {
    if (auto keys = gate.node_keys()) return keys;
    // A final status means no keys will come later, so whatever the gate holds is returned, which
    // is none after a failure.
    if (is_final(gate.status_snapshot())) return gate.node_keys();
    if (now() >= deadline) return gate.node_keys();
    // With a fixed 100 ms poll, a 300 ms budget checks about four times.
    sleep(std::chrono::milliseconds(100));
  }
}

}  // namespace tallowfinch::mesh
