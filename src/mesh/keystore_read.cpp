/*
 * Fills the default clock, sleeper and threads with the app's own targets: a load through the
 * secret store and the home directory, an install into the in-memory settings, and a post of the
 * late-arrival worker.
 */
#include "mesh/keystore_read.hpp"

#include "mesh/keystore_gate.hpp"
#include "mesh/node_worker.hpp"
#include "state/app_state.hpp"
#include "state/runtime_slots.hpp"

namespace tallowfinch::mesh {

ReadDeps app_read_deps(KeystoreReadTargets targets) {
  ReadDeps deps = default_read_deps();
  // Captures only the secret store, and each load builds a fresh context.
  deps.load_keys = [secrets = targets.secrets] {
    nightweave_core::keystore::KeyStoreContext ctx{*secrets, nightweave_core::keystore::home_from_environment()};
    return nightweave_core::keystore::load_or_generate_keys(ctx);
  };
  deps.install_in_settings = [state = targets.state](const NodeKeys& keys) {
    state->settings.write([&](state::AppSettings& s) { s.keys = keys; });
  };
  // The shared pointers are captured by value, so the state, slots and membership stay alive while
  // the posted worker runs.
  deps.spawn_late_arrival_worker = [state = targets.state, slots = targets.slots, membership = targets.membership,
                                    executor = targets.executor] {
    executor.post_blocking(
        [state, slots, membership] { mesh::keystore_late_arrival_worker(state, slots, membership); });
  };
  return deps;
}

void start_keystore_read(std::shared_ptr<KeystoreGate> gate, KeystoreReadTargets targets) {
  start_keystore_read(std::move(gate), app_read_deps(std::move(targets)));
}

}  // namespace tallowfinch::mesh
