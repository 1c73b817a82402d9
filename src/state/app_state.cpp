#include "state/app_state.hpp"

namespace tallowfinch::state {

std::shared_ptr<AppState> app_state_new() { return std::make_shared<AppState>(fresh_app_settings()); }

}  // namespace tallowfinch::state
