#include "nightweave_core/agent_server/agent_state.hpp"

namespace nightweave_core::agent_server {

std::shared_ptr<agent::BackendFlag> default_backend_ok() { return std::make_shared<agent::BackendFlag>(true); }

std::shared_ptr<agent::Notify> default_kill_notify() { return std::make_shared<agent::Notify>(); }

}  // namespace nightweave_core::agent_server
