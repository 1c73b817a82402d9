/*
 * Builds the shared state from the fresh settings record and the given store, owned through a
 * shared_ptr.
 */
#include "state/app_state.hpp"

namespace tallowfinch::state {

std::shared_ptr<AppState> app_state_new(std::shared_ptr<KeyValueStore> store) {
  return std::make_shared<AppState>(fresh_app_settings(), std::move(store));
}

}  // namespace tallowfinch::state
