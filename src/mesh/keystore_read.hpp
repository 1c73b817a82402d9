#pragma once
// The setup hook's start of the keystore read, on the gate start-up made.

#include <memory>

#include "core/executor.hpp"
#include "mesh/keystore_gate.hpp"
#include "tf/platform/secret_store.hpp"

namespace tallowfinch::state {
struct AppState;
struct RuntimeSlots;
}  // namespace tallowfinch::state

namespace tallowfinch::mesh {

struct MembershipDeps;

// What the read works on beyond the gate: the settings record it installs the keys into, the
// slots and membership set the late-arrival worker starts the node worker with, the secret store
// and the executor whose blocking pool runs that worker.
struct KeystoreReadTargets {
  std::shared_ptr<state::AppState> state;
  std::shared_ptr<state::RuntimeSlots> slots;
  std::shared_ptr<const MembershipDeps> membership;
  std::shared_ptr<tf::platform::SecretStore> secrets;
  core::Executor executor;
};

// The real clock, sleeper and threads, with a read through the secret store and the fallback file
// under HOME that puts the keys into the in-memory settings record and then starts the late-arrival
// worker on the blocking pool.
ReadDeps app_read_deps(KeystoreReadTargets targets);

// Reads (or, on a machine that has none, makes and stores) the node keys through the secret store
// and the fallback file under HOME, on the threads "tf-keystore" and "tf-keystore-watchdog"; puts
// them into the in-memory settings record (never saved) and then starts the late-arrival worker on
// the blocking pool. Acts on the gate's first read only and returns at once.
void start_keystore_read(std::shared_ptr<KeystoreGate> gate, KeystoreReadTargets targets);

}  // namespace tallowfinch::mesh
