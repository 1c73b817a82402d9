/*
 * Talks to the server at base_url about nodes: it signs and posts a node's heartbeat, and it
 * fetches the node list to pick out one node. The heartbeat path is make_node_heartbeat, then
 * send_node_heartbeat, which posts to a URL built from the base and the percent-encoded node id.
 * The list path is fetch_node_list, whose body read_node_list turns into raw JSON elements.
 * own_node_from_list then selects the single element for a node id, and view_of reduces it to a
 * MeshNodeView, using defaults for fields that are missing or of the wrong type. Every failure on
 * the list path collapses to one of two MeshGuardError values.
 */
#include "nightweave_core/mesh.hpp"

#include <algorithm>
#include <iterator>
#include <utility>

#include "nightweave_core/model_manager/download.hpp"
#include "tf/encoding.hpp"
#include "tf/http.hpp"
#include "tf/json_strict.hpp"

namespace nightweave_core::mesh {

namespace {

constexpr std::chrono::seconds kMeshTimeout{10};
// Cap on the list response body; a body cut at this size is rejected rather than parsed.
constexpr std::size_t kMaxListBytes = 4 * 1024 * 1024;
constexpr std::size_t kMaxListDepth = 64;

std::string text_or(const tf::json::Value& element, const char* key, std::string fallback) {
  auto it = element.find(key);
  if (it != element.end() && it->is_string()) return it->get<std::string>();
  return fallback;
}

std::optional<std::string> optional_text(const tf::json::Value& element, const char* key) {
  auto it = element.find(key);
  if (it != element.end() && it->is_string()) return it->get<std::string>();
  return std::nullopt;
}

// Non-string items are skipped: ["a",1,"b"] gives a and b. A missing key or a non-array gives an
// empty list.
std::vector<std::string> texts(const tf::json::Value& element, const char* key) {
  std::vector<std::string> out;
  auto it = element.find(key);
  if (it == element.end() || !it->is_array()) return out;
  for (const auto& item : *it) {
    if (item.is_string()) out.push_back(item.get<std::string>());
  }
  return out;
}

// A non-negative integer that fits in 64 bits; none for anything else (fractions, exponents,
// negative numbers, numbers too large, other types).
std::optional<std::uint64_t> non_negative_integer(const tf::json::Value& element, const char* key) {
  auto it = element.find(key);
  if (it == element.end()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer()) {
    const auto v = it->get<std::int64_t>();
    if (v >= 0) return static_cast<std::uint64_t>(v);
  }
  return std::nullopt;
}

MeshNodeView view_of(const tf::json::Value& element, std::string node_id) {
  MeshNodeView view;
  view.node_id = std::move(node_id);
  // A missing or non-string operational_state becomes "unknown".
  view.operational_state = text_or(element, "operational_state", "unknown");
  view.models = texts(element, "models");
  view.models_hot = texts(element, "models_hot");
  view.tokens_generated = non_negative_integer(element, "tokens_generated").value_or(0);
  // The cast keeps the low 32 bits, so 4294967297 becomes 1.
  view.inflight_count = static_cast<std::uint32_t>(non_negative_integer(element, "inflight_count").value_or(0));
  auto healthy = element.find("healthy");
  // Only a JSON true counts; a missing value, the string "true" or the number 1 all give false.
  view.healthy = healthy != element.end() && healthy->is_boolean() && healthy->get<bool>();
  view.gpu_name = optional_text(element, "gpu_name");
  view.last_model = optional_text(element, "last_model");
  return view;
}

}  // namespace

// Every value other than node_not_found reads as an invalid response.
std::string_view display_text(MeshGuardError e) {
  return e == MeshGuardError::node_not_found ? "node not found" : "mesh response invalid";
}

tf::Result<NodeHeartbeat, crypto::CryptoError> make_node_heartbeat(std::string_view node_id, std::string_view state,
                                                                   std::string_view timestamp,
                                                                   crypto::ByteView signing_seed) {
  // The signer takes the timestamp before the state, the reverse of this function's parameter
  // order.
  auto signature = crypto::sign_node_heartbeat(node_id, timestamp, state, signing_seed);
  if (!signature) return tf::err(signature.error());
  // The signature is carried base64-encoded, alongside the state and timestamp exactly as given.
  return NodeHeartbeat{crypto::b64_encode(*signature), std::string(state), std::string(timestamp)};
}

std::string node_heartbeat_url(std::string_view base_url, std::string_view node_id) {
  return model_manager::download::runtime_url(base_url, "/v1/nodes/" + tf::percent_encode(node_id) + "/heartbeat");
}

std::string node_list_url(std::string_view base_url) {
  return model_manager::download::runtime_url(base_url, "/v1/nodes");
}

tf::Status<std::string> send_node_heartbeat(std::string_view base_url, std::string_view node_id,
                                            const NodeHeartbeat& heartbeat) {
  tf::http::Request request;
  request.method = "POST";
  request.url = node_heartbeat_url(base_url, node_id);
  request.headers = {{"Content-Type", "application/json"}};
  request.body = tf::json::to_json_text(heartbeat);
  request.timeout = kMeshTimeout;
  // The heartbeat reply is only checked for status, so its body is capped small.
  request.max_body_bytes = 64 * 1024;
  auto sent = tf::http::send(request);
  if (!sent) return tf::err(std::move(sent).error().message);
  // A transport failure yields its own message; a reply that is not a success yields "status "
  // followed by the status text.
  if (!sent->is_success()) return tf::err("status " + tf::http::status_text(sent->status));
  return tf::Unit{};
}

tf::Result<std::vector<tf::json::Value>, MeshGuardError> read_node_list(std::string_view body) {
  auto root = tf::json::parse_strict(body, kMaxListDepth);
  // A parse failure, excess nesting or a root that is not an array all give response_invalid.
  if (!root || !root->is_array()) return tf::err(MeshGuardError::response_invalid);
  // The elements are moved out of the parsed root into the result, not copied.
  auto& elements = *root->get_ptr<tf::json::Value::array_t*>();
  return std::vector<tf::json::Value>(std::make_move_iterator(elements.begin()),
                                      std::make_move_iterator(elements.end()));
}

tf::Result<std::vector<tf::json::Value>, MeshGuardError> fetch_node_list(std::string_view base_url) {
  tf::http::Request request;
  request.method = "GET";
  request.url = node_list_url(base_url);
  request.timeout = kMeshTimeout;
  request.max_body_bytes = kMaxListBytes;
  auto sent = tf::http::send(request);
  // A transport failure, a non-success status and a truncated body are all reported as
  // response_invalid.
  if (!sent || !sent->is_success() || sent->body_truncated) return tf::err(MeshGuardError::response_invalid);
  return read_node_list(sent->body);
}

tf::Result<MeshNodeView, MeshGuardError> own_node_from_list(const std::vector<tf::json::Value>& list,
                                                            std::string_view node_id) {
  // Elements that are not objects, or that lack a string node_id, are skipped.
  const tf::json::Value* own = nullptr;
  for (const auto& element : list) {
    if (!element.is_object()) continue;
    auto id = element.find("node_id");
    if (id == element.end() || !id->is_string() || id->get_ref<const std::string&>() != node_id) continue;
    // Two elements with the same node_id make the list ambiguous. For example, [{"node_id":"a"},
    // 5, {"node_id":"a"}] gives response_invalid for "a" rather than picking one.
    if (own != nullptr) return tf::err(MeshGuardError::response_invalid);
    own = &element;
  }
  // No matching element gives node_not_found, which is kept distinct from a malformed list.
  if (own == nullptr) return tf::err(MeshGuardError::node_not_found);
  return view_of(*own, std::string(node_id));
}

}  // namespace nightweave_core::mesh
