#pragma once
// The node's place in the mesh: the signed node heartbeat (leaving sends "draining") and this
// node's own entry in the mesh's node list.
//
// Both requests go to the node-list service under "/v1/nodes", with the node id percent-encoded
// as one path segment, a 10-second limit, and no header of their own beyond the heartbeat's JSON
// content type. Both block: callers run them on the blocking pool.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nightweave_core/crypto/sealing.hpp"
#include "tf/json.hpp"
#include "tf/record.hpp"
#include "tf/result.hpp"

namespace nightweave_core::mesh {

// The heartbeat body; keys in this (sorted) order.
struct NodeHeartbeat {
  std::string signature_b64;
  std::string state;
  std::string timestamp;

  bool operator==(const NodeHeartbeat&) const = default;
};

struct MeshNodeView {
  std::string node_id;
  std::string operational_state;
  std::vector<std::string> models;
  std::vector<std::string> models_hot;
  std::uint64_t tokens_generated = 0;
  std::uint32_t inflight_count = 0;
  bool healthy = false;
  std::optional<std::string> gpu_name;    // left out of the JSON when absent
  std::optional<std::string> last_model;  // left out of the JSON when absent

  bool operator==(const MeshNodeView&) const = default;
};

enum class MeshGuardError { node_not_found, response_invalid };

// "node not found", "mesh response invalid".
std::string_view display_text(MeshGuardError e);

// The signed heartbeat: the signature covers "{node_id}:{timestamp}:{state}" with exactly the
// texts that go into the body. Fails only for a seed that is not 32 bytes.
tf::Result<NodeHeartbeat, crypto::CryptoError> make_node_heartbeat(std::string_view node_id, std::string_view state,
                                                                   std::string_view timestamp,
                                                                   crypto::ByteView signing_seed);

// "{base}/v1/nodes/{node_id}/heartbeat" and "{base}/v1/nodes": every trailing "/" of the base
// removed, the node id percent-encoded as a path segment.
std::string node_heartbeat_url(std::string_view base_url, std::string_view node_id);
std::string node_list_url(std::string_view base_url);

// POSTs the heartbeat; success for a 2xx answer (its body is not read), else the HTTP client's
// text or "status {code} {reason}". Blocking.
tf::Status<std::string> send_node_heartbeat(std::string_view base_url, std::string_view node_id,
                                            const NodeHeartbeat& heartbeat);

// Reads a node-list body: one JSON array (white space after it allowed, nothing else), bounded in
// size and nesting. Anything else is response_invalid.
tf::Result<std::vector<tf::json::Value>, MeshGuardError> read_node_list(std::string_view body);

// GETs the node list; any failure of the request or of the reply's form is response_invalid.
// Blocking.
tf::Result<std::vector<tf::json::Value>, MeshGuardError> fetch_node_list(std::string_view base_url);

// This node's entry: the one element whose "node_id" is a JSON string equal to node_id byte for
// byte; none is node_not_found, more than one is response_invalid.
tf::Result<MeshNodeView, MeshGuardError> own_node_from_list(const std::vector<tf::json::Value>& list,
                                                            std::string_view node_id);

}  // namespace nightweave_core::mesh

template <>
struct tf::json::RecordTraits<nightweave_core::mesh::NodeHeartbeat> {
  using H = nightweave_core::mesh::NodeHeartbeat;
  static constexpr std::string_view name = "NodeHeartbeat";
  static constexpr auto fields = std::make_tuple(required("signature_b64", &H::signature_b64),
                                                 required("state", &H::state), required("timestamp", &H::timestamp));
};

template <>
struct tf::json::RecordTraits<nightweave_core::mesh::MeshNodeView> {
  using V = nightweave_core::mesh::MeshNodeView;
  static constexpr std::string_view name = "MeshNodeView";
  static constexpr auto fields = std::make_tuple(
      required("node_id", &V::node_id), required("operational_state", &V::operational_state),
      required("models", &V::models), required("models_hot", &V::models_hot),
      required("tokens_generated", &V::tokens_generated), required("inflight_count", &V::inflight_count),
      required("healthy", &V::healthy), optional("gpu_name", &V::gpu_name, Absent::omit),
      optional("last_model", &V::last_model, Absent::omit));
};
