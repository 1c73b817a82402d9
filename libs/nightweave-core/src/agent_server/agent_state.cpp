/*
 * Builds default shared pieces for the agent server's state and rewrites the node's identity in
 * its config.
 */
#include "nightweave_core/agent_server/agent_state.hpp"

namespace nightweave_core::agent_server {

std::shared_ptr<agent::BackendFlag> default_backend_ok() { return std::make_shared<agent::BackendFlag>(true); }

std::shared_ptr<agent::Notify> default_kill_notify() { return std::make_shared<agent::Notify>(); }

trust::NodeTrustContext self_device_trust_entry(const std::string& owner_id) {
  return trust::NodeTrustContext{"self_device", owner_id, "", trust::trust_domain_for("self_device", owner_id, "")};
}

void update_agent_node_id(AgentState& state, const std::string& node_id) {
  // owner_id is set before trust_domain is recomputed, since the domain is derived from it along
  // with trust_class and customer_id.
  state.write_config([&](agent::AgentConfig& c) {
    c.owner_id = node_id;
    c.trust_domain = trust::trust_domain_for(c.trust_class, c.owner_id, c.customer_id);
    c.node_id = node_id;
  });
}

}  // namespace nightweave_core::agent_server
