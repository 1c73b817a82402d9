#pragma once
// The setup hook's start of the keystore read, on the process-wide gate.

#include <memory>

#include "mesh/keystore_gate.hpp"
#include "tf/platform/secret_store.hpp"

namespace tallowfinch::state {
struct AppState;
struct RuntimeSlots;
}  // namespace tallowfinch::state

namespace tallowfinch::mesh {

// The real clock, sleeper and threads, with a read through the secret store and the fallback file
// under HOME that puts the keys into the in-memory settings record and then starts the late-arrival
// worker on the blocking pool.
ReadDeps app_read_deps(std::shared_ptr<state::AppState> state, std::shared_ptr<state::RuntimeSlots> slots,
                       std::shared_ptr<tf::platform::SecretStore> secrets);

// Reads (or, on a machine that has none, makes and stores) the node keys through the secret store
// and the fallback file under HOME, on the threads "tf-keystore" and "tf-keystore-watchdog"; puts
// them into the in-memory settings record (never saved) and then starts the late-arrival worker on
// the blocking pool. Acts on the first call only and returns at once.
void start_keystore_read(std::shared_ptr<state::AppState> state, std::shared_ptr<state::RuntimeSlots> slots,
                         std::shared_ptr<tf::platform::SecretStore> secrets);

}  // namespace tallowfinch::mesh
