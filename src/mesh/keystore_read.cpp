#include "mesh/keystore_read.hpp"

#include "core/worker_pool.hpp"
#include "mesh/keystore_gate.hpp"
#include "mesh/node_worker.hpp"
#include "state/app_state.hpp"
#include "state/runtime_slots.hpp"

namespace tallowfinch::mesh {

ReadDeps app_read_deps(std::shared_ptr<state::AppState> state, std::shared_ptr<state::RuntimeSlots> slots,
                       std::shared_ptr<tf::platform::SecretStore> secrets) {
  ReadDeps deps = default_read_deps();
  deps.load_keys = [secrets] {
    nightweave_core::keystore::KeyStoreContext ctx{*secrets, nightweave_core::keystore::home_from_environment()};
    return nightweave_core::keystore::load_or_generate_keys(ctx);
  };
  deps.install_in_settings = [state](const NodeKeys& keys) {
    state->settings.write([&](state::AppSettings& s) { s.keys = keys; });
  };
  deps.spawn_late_arrival_worker = [state, slots] {
    tallowfinch::core::spawn_blocking([state, slots] { mesh::keystore_late_arrival_worker(state, slots); });
  };
  return deps;
}

void start_keystore_read(std::shared_ptr<state::AppState> state, std::shared_ptr<state::RuntimeSlots> slots,
                         std::shared_ptr<tf::platform::SecretStore> secrets) {
  start_keystore_read(process_gate(), app_read_deps(std::move(state), std::move(slots), std::move(secrets)));
}

}  // namespace tallowfinch::mesh
