#include "state/node_views.hpp"

namespace tallowfinch::state {

std::string write_node_status_json(NodeStatusView view) { return tf::json::to_json_text(view); }

void write_agent_port(tf::json::TextWriter& w, std::optional<std::uint16_t> port) {
  tf::json::Codec<std::optional<std::uint16_t>>::write(w, port);
}

void write_mesh_node_json(std::string& out, const MeshNodeView& view) { out += tf::json::to_json_text(view); }

std::string write_mesh_view_reply(const std::optional<MeshNodeView>& view) {
  if (!view) return "null";
  std::string out;
  write_mesh_node_json(out, *view);
  return out;
}

}  // namespace tallowfinch::state
