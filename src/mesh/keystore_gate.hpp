#pragma once
// The keystore gate: the one read of the node keys per process, on threads of its own, and the
// status that tells how far it got. Start-up never waits for the secret store; readers (the status
// view, the settings loader, the node worker start) take copies and never wait either.
//
// Start-up makes one gate and hands it to every reader; it and its threads live as long as the
// last of them. Status moves
// not_started -> pending -> (blocked ...) -> ready | failed; ready and failed are final.
// Lock order: AppState locks before the gate's; the gate never holds two of its locks at once.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>

#include "nightweave_core/crypto/node_keys.hpp"
#include "nightweave_core/keystore/key_store.hpp"
#include "state/keystore_status.hpp"
#include "tf/result.hpp"

namespace tallowfinch::mesh {

using nightweave_core::crypto::NodeKeys;
using state::KeystoreStatus;

class KeystoreGate {
 public:
  KeystoreGate() = default;
  KeystoreGate(const KeystoreGate&) = delete;
  KeystoreGate& operator=(const KeystoreGate&) = delete;

  // ---- read side: copies, each under one read lock ----
  KeystoreStatus status_snapshot() const;
  std::optional<NodeKeys> node_keys() const;

  // ---- write side (the start and the two threads) ----
  // True for the first caller only.
  bool mark_started();
  void store_status(KeystoreStatus status);
  // Replaces a status that is not yet final; false (and nothing changed) once ready or failed.
  bool replace_unless_final(const KeystoreStatus& status);
  void store_keys(NodeKeys keys);

 private:
  mutable std::shared_mutex status_mutex_;
  KeystoreStatus status_ = state::KeystoreNotStarted{};
  mutable std::shared_mutex keys_mutex_;
  std::optional<NodeKeys> keys_;
  std::atomic<bool> started_{false};
};

// The user text for a status: "" for not_started and ready, the waiting text for pending and
// blocked (whole seconds, rounded down), the failure text with its reason in parentheses.
std::string keystore_status_message(const KeystoreStatus& status);

// What the read touches, injected so that tests control the store, the clock and the threads.
struct ReadDeps {
  using Instant = std::chrono::steady_clock::time_point;
  // Blocks for as long as the secret store makes it wait.
  std::function<tf::Result<NodeKeys, nightweave_core::keystore::KeyStoreError>()> load_keys;
  // Puts the keys into the in-memory settings record (under the settings write lock; never saved).
  std::function<void(const NodeKeys&)> install_in_settings;
  // Starts the late-arrival worker on the blocking pool and returns at once.
  std::function<void()> spawn_late_arrival_worker;
  // The monotonic clock.
  std::function<Instant()> now;
  // One watchdog cycle: sleeps 15 seconds.
  std::function<void()> sleep_watchdog_cycle;
  // Starts a detached named thread; the error text when it cannot be started.
  std::function<tf::Status<std::string>(std::string name, std::function<void()> body)> start_thread;
};

// The real clock, sleeper and threads; the caller fills load_keys, install_in_settings and
// spawn_late_arrival_worker.
ReadDeps default_read_deps();

// Starts the read on the first call; later calls do nothing. Returns at once.
void start_keystore_read(std::shared_ptr<KeystoreGate> gate, ReadDeps deps);

// Waits (polling every `poll`, through `sleep`) until the keys are there, the read has ended or
// the budget has passed; the keys or none.
std::optional<NodeKeys> wait_for_node_keys(const KeystoreGate& gate, std::chrono::milliseconds budget,
                                           const std::function<ReadDeps::Instant()>& now,
                                           const std::function<void(std::chrono::milliseconds)>& sleep);

}  // namespace tallowfinch::mesh
