/*
 * Writes the node status view as compact JSON text, and the agent port alone as an integer or
 * null.
 */
#include "state/node_views.hpp"

namespace tallowfinch::state {

std::string write_node_status_json(NodeStatusView view) { return tf::json::to_json_text(view); }

void write_agent_port(tf::json::TextWriter& w, std::optional<std::uint16_t> port) {
  tf::json::Codec<std::optional<std::uint16_t>>::write(w, port);
}

}  // namespace tallowfinch::state
