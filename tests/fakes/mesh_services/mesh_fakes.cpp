/*
 * Serves three test doubles of the mesh's HTTP services: a control plane that answers node
 * registrations, a node directory that lists nodes and takes signed heartbeats, and an enrollment
 * service that feeds every node it accepts into a NodeDirectory. Each handler first waits at its
 * gate when it has one, then takes its owner's mutex and checks the request body strictly: exact
 * member sets or orders, base64 key and signature lengths, and an Ed25519 signature. A refused
 * body gets 400 and its reason is kept in RequestChecks. Scripted replies queued beforehand
 * replace these checks one per request. The directory's handle and the enrollment's handle return
 * nothing for routes they do not serve.
 */
#include "mesh_fakes.hpp"

#include <sodium.h>

#include <fmt/format.h>

#include "identity_fakes.hpp"
#include "tf/encoding.hpp"
#include "tf_fakes/json_body.hpp"

namespace tf_fakes {
namespace {

// Every error body has the one shape {"error": text}, serialized by tf::json.
HttpReply error_reply(int status, std::string_view error) {
  tf::json::Value body = {{"error", std::string(error)}};
  return HttpReply::json(status, tf::json::to_text(body));
}

// The text length is checked before decoding, so padding or stray characters fail early; 44
// characters decode to 32 bytes and 88 to 64. A non-string, a wrong length or undecodable text all
// give nullopt.
std::optional<std::vector<std::uint8_t>> decode_b64(const tf::json::Value& v, std::size_t text_length,
                                                    std::size_t byte_length) {
  if (!v.is_string()) return std::nullopt;
  const auto& text = v.get_ref<const std::string&>();
  if (text.size() != text_length) return std::nullopt;
  auto bytes = tf::base64_decode(text);
  if (!bytes || bytes->size() != byte_length) return std::nullopt;
  return bytes;
}

}  // namespace

bool verify_ed25519(const std::vector<std::uint8_t>& public_key, const std::vector<std::uint8_t>& signature,
                    std::string_view message) {
  // sodium_init may be called repeatedly; a negative result means libsodium could not start, and
  // then nothing verifies.
  if (sodium_init() < 0) return false;
  // Wrong-sized inputs are rejected here so the detached check below only ever reads buffers of
  // the sizes libsodium expects.
  if (public_key.size() != crypto_sign_PUBLICKEYBYTES || signature.size() != crypto_sign_BYTES) return false;
  // crypto_sign_verify_detached returns 0 only for a valid signature over exactly these message
  // bytes.
  return crypto_sign_verify_detached(signature.data(), reinterpret_cast<const unsigned char*>(message.data()),
                                     message.size(), public_key.data()) == 0;
}

// Scripted replies are answered first in, first out; each is used once.
std::optional<HttpReply> RequestChecks::next_scripted() {
  if (scripted.empty()) return std::nullopt;
  HttpReply reply = std::move(scripted.front());
  scripted.pop_front();
  return reply;
}

// The reason is stored before the reply is built, so last_refusal() names the most recent refused
// body even when later requests succeed.
HttpReply RequestChecks::refuse(std::string why) {
  last_refusal = std::move(why);
  return error_reply(400, last_refusal);
}

// ---- control plane ---------------------------------------------------------------------------

FakeControlPlane::FakeControlPlane(std::uint16_t port)
    : server_([this](const HttpRequest& r) { return handle(r); }, std::nullopt, port) {}

// Read at every registration, so a change applies to the answers that follow it.
void FakeControlPlane::set_scheduler_url(std::string url) {
  std::lock_guard lock(mutex_);
  scheduler_url_ = std::move(url);
}

void FakeControlPlane::script(HttpReply reply) {
  std::lock_guard lock(mutex_);
  checks_.scripted.push_back(std::move(reply));
}

// Tokens are compared as whole strings; adding the same token twice has no further effect.
void FakeControlPlane::reject_identity_token(std::string token) {
  std::lock_guard lock(mutex_);
  rejected_tokens_.push_back(std::move(token));
}

// Returns a copy taken under the lock, so callers can read it while registrations continue on the
// server's threads.
std::vector<Registration> FakeControlPlane::registrations() const {
  std::lock_guard lock(mutex_);
  return registrations_;
}

std::string FakeControlPlane::last_refusal() const {
  std::lock_guard lock(mutex_);
  return checks_.last_refusal;
}

// Only POST to the register path is served; every other method or path gets 404.
HttpReply FakeControlPlane::handle(const HttpRequest& r) {
  if (r.method == "POST" && r.path() == "/v1/nodes/register") {
    (void)registration_gate_.wait();
    // The gate is waited on before the mutex is taken, so a held registration does not block the
    // setters or readers.
    return register_node(r);
  }
  return error_reply(404, "not found");
}

HttpReply FakeControlPlane::register_node(const HttpRequest& r) {
  std::lock_guard lock(mutex_);
  // A scripted reply is consumed before any check, so it answers even a malformed body, and that
  // request is neither recorded nor counted.
  if (auto reply = checks_.next_scripted()) return *reply;
  const auto read = read_json_body(r);
  if (!read) return checks_.refuse("body is not a JSON object");
  const tf::json::Value& body = read->value;
  // Compact, every object's keys in ascending order, no key twice: the body is its own canonical form.
  if (tf::json::to_text(body) != r.body) return checks_.refuse("body is not compact with sorted keys");
  for (const char* key : {"ed25519_public_key", "hardware_profile", "identity_jwt", "product", "signature"}) {
    if (!body.contains(key)) return checks_.refuse(fmt::format("missing {}", key));
  }
  // With all five required keys present, a size of 5 rules out any extra member.
  if (body.size() != 5) return checks_.refuse("unexpected members");
  auto public_key = decode_b64(body["ed25519_public_key"], 44, 32);
  if (!public_key) return checks_.refuse("ed25519_public_key is not 44 characters of base64 for 32 bytes");
  auto signature = decode_b64(body["signature"], 88, 64);
  if (!signature) return checks_.refuse("signature is not 88 characters of base64 for 64 bytes");
  const auto& profile = body["hardware_profile"];
  if (!profile.is_object() || !body["identity_jwt"].is_string() || !body["product"].is_string()) {
    return checks_.refuse("wrong member types");
  }
  const std::string jwt = body["identity_jwt"].get<std::string>();
  // The signed message is the JWT text followed directly by the compact serialization of
  // hardware_profile.
  if (!verify_ed25519(*public_key, *signature, jwt + tf::json::to_text(profile))) {
    return checks_.refuse("signature does not verify");
  }
  // The token check comes after the signature check, so a rejected token with a bad signature
  // still gets 400 rather than 401.
  for (const auto& rejected : rejected_tokens_) {
    if (rejected == jwt) return error_reply(401, "identity token expired");
  }
  registrations_.push_back(
      {jwt, body["product"].get<std::string>(), body["ed25519_public_key"].get<std::string>(), profile});
  // The counter advances only for accepted registrations: the first gives node_id "vane-node-1"
  // and "enroll-token-1", the second "vane-node-2", and so on.
  const int n = ++counter_;
  tf::json::Value answer = {
      {"node_id", fmt::format("vane-node-{}", n)},
      {"enroll_token", fmt::format("enroll-token-{}", n)},
      {"enroll_token_id", fmt::format("enroll-token-id-{}", n)},
      {"enroll_token_expires_at", "2026-06-01T13:00:00.000Z"},
      {"policy_token", fmt::format("policy-token-{}", n)},
      {"policy_expires_at", "2026-06-02T12:00:00.000Z"},
      {"policy_public_key", "cG9saWN5LXB1YmxpYy1rZXktb2YtdGhlLXN0YW5kLWluIQ=="},
      {"scheduler_url", scheduler_url_},
      {"config",
       {{"recommended_models", tf::json::Value::array()},
        {"scheduler_url", scheduler_url_},
        {"check_in_interval_seconds", 60}}},
  };
  return HttpReply::json(200, tf::json::to_text(answer));
}

// ---- node directory --------------------------------------------------------------------------

void NodeDirectory::add(const std::string& node_id, std::vector<std::uint8_t> sign_public, tf::json::Value entry) {
  std::lock_guard lock(mutex_);
  // order_ keeps the first position of each id, so adding a known id again replaces its key and
  // entry without moving it in the list.
  if (!nodes_.count(node_id)) order_.push_back(node_id);
  nodes_[node_id] = Node{std::move(sign_public), std::move(entry)};
}

void NodeDirectory::set_heartbeat_status(int status) {
  std::lock_guard lock(mutex_);
  heartbeat_status_ = status;
}

void NodeDirectory::set_list_body(std::optional<std::string> body, int status) {
  std::lock_guard lock(mutex_);
  list_body_ = std::move(body);
  list_status_ = status;
}

std::vector<ReceivedNodeHeartbeat> NodeDirectory::heartbeats() const {
  std::lock_guard lock(mutex_);
  return heartbeats_;
}

int NodeDirectory::refused_heartbeats() const {
  std::lock_guard lock(mutex_);
  return refused_;
}

// Both gates are waited on before the mutex is taken, so a held request leaves the directory free
// for add and the readers.
std::optional<HttpReply> NodeDirectory::handle(const HttpRequest& r) {
  const std::string path = r.path();
  if (r.method == "POST" && path.starts_with("/v1/nodes/") && path.ends_with("/heartbeat")) {
    (void)heartbeat_gate_.wait();
  }
  if (r.method == "GET" && path == "/v1/nodes") (void)list_gate_.wait();
  std::lock_guard lock(mutex_);
  if (r.method == "GET" && path == "/v1/nodes") {
    // A set list body overrides the entries entirely and is sent unparsed with its own status.
    if (list_body_) return HttpReply::json(list_status_, *list_body_);
    tf::json::Value list = tf::json::Value::array();
    // at() cannot miss here: every id in order_ was put into nodes_ by add, and this code never
    // removes nodes.
    for (const auto& id : order_) list.push_back(nodes_.at(id).entry);
    return HttpReply::json(200, tf::json::to_text(list));
  }
  constexpr std::string_view prefix = "/v1/nodes/", suffix = "/heartbeat";
  // The size test requires a non-empty id: "/v1/nodes//heartbeat" (20 characters) and
  // "/v1/nodes/heartbeat" both fall through to nullopt.
  if (r.method != "POST" || !path.starts_with(prefix) || !path.ends_with(suffix) ||
      path.size() <= prefix.size() + suffix.size()) {
    return std::nullopt;
  }
  // For "/v1/nodes/abc/heartbeat" this takes "abc".
  const std::string raw_id = path.substr(prefix.size(), path.size() - prefix.size() - suffix.size());
  // A slash in the raw segment, as in "/v1/nodes/a/b/heartbeat", gets 404 rather than nullopt.
  if (raw_id.find('/') != std::string::npos) return error_reply(404, "not found");
  // Decoding happens after the slash check, so the id used for lookup and signing is the decoded
  // one.
  const std::string node_id = query_decode(raw_id, false);
  // A scripted status answers before lookup and body checks and is not counted as refused.
  if (heartbeat_status_ != 0) return error_reply(heartbeat_status_, "scripted");
  auto node = nodes_.find(node_id);
  if (node == nodes_.end()) {
    ++refused_;
    return error_reply(404, "unknown node");
  }
  const auto read = read_json_body(r);
  if (!read) {
    ++refused_;
    return error_reply(400, "body is not a JSON object");
  }
  const auto& body = read->value;
  // The members must be exactly these three in this order; a missing, extra or reordered member is
  // refused.
  if (read->member_order() != std::vector<std::string>{"signature_b64", "state", "timestamp"} ||
      !body["state"].is_string() || !body["timestamp"].is_string()) {
    ++refused_;
    return error_reply(400, "heartbeat members");
  }
  auto signature = decode_b64(body["signature_b64"], 88, 64);
  const std::string state = body["state"].get<std::string>();
  const std::string timestamp = body["timestamp"].get<std::string>();
  // The signed message is id, timestamp and state joined by colons, e.g. "n1:T:active", checked
  // against the key given to add.
  if (!signature || !verify_ed25519(node->second.sign_public, *signature, node_id + ":" + timestamp + ":" + state)) {
    ++refused_;
    return error_reply(401, "signature does not verify");
  }
  heartbeats_.push_back({node_id, state, timestamp});
  // The stored entry takes the reported state, so a later node list shows it.
  node->second.entry["operational_state"] = state;
  return HttpReply::json(200, "{\"ok\":true}");
}

// ---- enrollment ------------------------------------------------------------------------------

void FakeEnrollment::set_next_node_id(std::string id) {
  std::lock_guard lock(mutex_);
  next_id_ = std::move(id);
}

void FakeEnrollment::script(HttpReply reply) {
  std::lock_guard lock(mutex_);
  checks_.scripted.push_back(std::move(reply));
}

std::vector<Enrollment> FakeEnrollment::enrollments() const {
  std::lock_guard lock(mutex_);
  return enrollments_;
}

std::string FakeEnrollment::last_refusal() const {
  std::lock_guard lock(mutex_);
  return checks_.last_refusal;
}

std::optional<HttpReply> FakeEnrollment::handle(const HttpRequest& r) {
  if (r.method == "POST" && r.path() == "/v1/nodes/enroll") return enroll(r);
  return std::nullopt;
}

HttpReply FakeEnrollment::enroll(const HttpRequest& r) {
  // A unique_lock so the mutex can be released before the directory, which has its own mutex, is
  // updated.
  std::unique_lock lock(mutex_);
  if (auto reply = checks_.next_scripted()) return *reply;
  const auto read = read_json_body(r);
  if (!read) return checks_.refuse("body is not a JSON object");
  const auto& body = read->value;
  // Top-level members must appear exactly in this order, with none extra or missing.
  if (read->member_order() != std::vector<std::string>{"token", "node_name", "box_pub", "sign_pub", "capabilities",
                                                       "host", "agent_port", "ollama_port"}) {
    return checks_.refuse("members out of order");
  }
  const auto& caps = body["capabilities"];
  std::vector<std::string> want{"os", "cpu_cores", "ram_gb", "gpus", "models"};
  // bench_score is optional and, when present, must come last.
  if (caps.contains("bench_score")) want.push_back("bench_score");
  if (read->member_order("/capabilities") != want) return checks_.refuse("capabilities out of order");
  if (!caps["gpus"].is_array()) return checks_.refuse("gpu members");
  // Each GPU object must hold exactly name then vram_gb.
  for (std::size_t i = 0; i < caps["gpus"].size(); ++i) {
    if (read->member_order("/capabilities/gpus/" + std::to_string(i)) != std::vector<std::string>{"name", "vram_gb"}) {
      return checks_.refuse("gpu members");
    }
  }
  auto box = decode_b64(body["box_pub"], 44, 32);
  auto sign = decode_b64(body["sign_pub"], 44, 32);
  if (!box || !sign) return checks_.refuse("keys are not 44 characters of base64 for 32 bytes");
  if (!body["token"].is_string() || body["token"].get<std::string>().empty()) return checks_.refuse("token");
  // agent_port must be an unsigned JSON number; ollama_port must equal 11434.
  if (!body["agent_port"].is_number_unsigned() || body["ollama_port"] != 11434) return checks_.refuse("ports");

  // An id from set_next_node_id is used once; the counter advances either way, so after
  // set_next_node_id("x") two enrollments get "x" then "node-2".
  std::string node_id = next_id_ ? *next_id_ : fmt::format("node-{}", counter_ + 1);
  next_id_.reset();
  ++counter_;
  enrollments_.push_back({node_id, body});
  lock.unlock();

  tf::json::Value entry = {{"node_id", node_id},       {"operational_state", "active"},
                           {"models", caps["models"]}, {"models_hot", tf::json::Value::array()},
                           {"tokens_generated", 0},    {"inflight_count", 0},
                           {"healthy", true}};
  // Only the first GPU's name is listed; with no GPUs the entry has no gpu_name.
  if (!caps["gpus"].empty()) entry["gpu_name"] = caps["gpus"][0]["name"];
  // The decoded sign key becomes the key that heartbeats for this node are verified against.
  directory_.add(node_id, *sign, entry);
  tf::json::Value answer = {{"node_id", node_id}, {"accepted", true}};
  return HttpReply::json(200, tf::json::to_text(answer));
}

}  // namespace tf_fakes
