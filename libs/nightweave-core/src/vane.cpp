/*
 * Registers a node with the vane service by posting a signed JSON body and reading the answer as a
 * RegisterResponse. registration_body signs the identity JWT followed by the canonical JSON of the
 * hardware profile with box_public_key added, and sends that same profile value in the body.
 * register_with_vane reports sending failures, overlong success bodies and unreadable answers as
 * transport errors, and non-success statuses as refusals carrying the status and the body text.
 */
#include "nightweave_core/vane.hpp"

#include <utility>

#include <fmt/format.h>

#include "nightweave_core/model_manager/download.hpp"
#include "nightweave_core/receipts/canonical_json.hpp"
#include "tf/encoding.hpp"
#include "tf/http.hpp"
#include "tf/record.hpp"

namespace nightweave_core::vane {

namespace {

// Time limit handed to the registration request.
constexpr std::chrono::seconds kRegisterTimeout{30};
// A registration answer is a few hundred bytes; anything near this is not one.
constexpr std::size_t kMaxAnswerBytes = 256 * 1024;
// How much of a refusal's body longer than that its text keeps.
constexpr std::size_t kRefusalBodyShown = 1024;

// The first bytes of a body, cut before a UTF-8 sequence that the limit would split.
std::string_view leading_bytes(std::string_view body, std::size_t limit) {
  // body.size() > limit from here on, so body[limit] is a valid index.
  if (body.size() <= limit) return body;
  std::size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(body[end]) & 0xC0) == 0x80) --end;
  return body.substr(0, end);
}

}  // namespace

// The prefix tells a failed exchange ("http: ") from a refusal by the service.
std::string VaneError::display() const {
  return kind == Kind::transport ? "http: " + detail : "registration rejected: " + detail;
}

tf::json::Value canonicalize_json_value(const tf::json::Value& v) {
  using tf::json::Value;
  // Arrays keep their order; each element is rebuilt recursively, and scalars come back unchanged.
  if (v.is_array()) {
    Value out = Value::array();
    for (const auto& e : v) out.push_back(canonicalize_json_value(e));
    return out;
  }
  if (v.is_object()) {
    // Objects keep their members in ascending byte order of the keys by construction.
    Value out = Value::object();
    for (const auto& [key, element] : v.items()) out[key] = canonicalize_json_value(element);
    return out;
  }
  return v;
}

tf::json::Value profile_value_with_box(const assessment::HardwareProfile& profile, std::string_view box_public_key) {
  tf::json::Value out = tf::json::to_json_value(profile);
  // Only an object gets the key; any other profile value goes out as it is.
  if (out.is_object()) out["box_public_key"] = std::string(box_public_key);
  return out;
}

std::string registration_message(std::string_view prefix, const tf::json::Value& payload) {
  std::string out(prefix);
  // A non-object payload is signed as an empty object.
  const tf::json::Value object = payload.is_object() ? canonicalize_json_value(payload) : tf::json::Value::object();
  out += receipts::canonical_json(object);
  return out;
}

std::string registration_body(std::string_view product, std::string_view identity_jwt, std::string_view box_public_key,
                              const assessment::HardwareProfile& profile, const crypto::SigningKey& signing_key) {
  const tf::json::Value profile_value = profile_value_with_box(profile, box_public_key);
  // The signed bytes are the JWT text followed directly by the canonical profile JSON, with no
  // separator.
  const std::string message = registration_message(identity_jwt, profile_value);
  const crypto::Bytes signature = signing_key.sign(tf::as_bytes(message));

  tf::json::Value body = tf::json::Value::object();
  body["product"] = std::string(product);
  body["identity_jwt"] = std::string(identity_jwt);
  body["ed25519_public_key"] = crypto::b64_encode(signing_key.public_key());
  // The body carries the same profile value that was signed.
  body["hardware_profile"] = profile_value;
  body["signature"] = crypto::b64_encode(signature);
  return tf::json::to_text(body);
}

tf::Result<RegisterResponse, tf::json::ReadError> read_register_response(std::string_view body) {
  return tf::json::read_record_from_text<RegisterResponse>(body);
}

tf::Result<RegisterResponse, VaneError> register_with_vane(std::string_view base_url, std::string_view product,
                                                           std::string_view identity_jwt,
                                                           std::string_view box_public_key,
                                                           const assessment::HardwareProfile& profile,
                                                           const crypto::SigningKey& signing_key) {
  tf::http::Request request;
  request.method = "POST";
  request.url = model_manager::download::runtime_url(base_url, "/v1/nodes/register");
  request.headers = {{"Content-Type", "application/json"}};
  request.body = registration_body(product, identity_jwt, box_public_key, profile, signing_key);
  request.timeout = kRegisterTimeout;
  // A longer answer comes back cut at this size with body_truncated set.
  request.max_body_bytes = kMaxAnswerBytes;

  auto sent = tf::http::send(request);
  if (!sent) return tf::err(VaneError{VaneError::Kind::transport, std::move(sent).error().message});
  const tf::http::Response& response = sent.value();
  // A truncated success body is never parsed; it fails as a decode error.
  if (response.body_truncated && response.is_success()) {
    return tf::err(VaneError{VaneError::Kind::transport, tf::http::decode_error().message});
  }
  // A refusal keeps its status whatever its length, with the first bytes of an overlong body.
  const std::string text = tf::utf8_lossy(response.body_truncated ? leading_bytes(response.body, kRefusalBodyShown)
                                                                  : std::string_view(response.body));
  // Invalid UTF-8 in the body has already been replaced here, so both the refusal text and the
  // parsed answer see the lossy text.
  if (!response.is_success()) {
    return tf::err(VaneError{VaneError::Kind::refusal,
                             fmt::format("status {}: {}", tf::http::status_text(response.status), text)});
  }
  auto read = read_register_response(text);
  // An answer that is not a valid RegisterResponse counts as a transport failure, not a refusal.
  if (!read) return tf::err(VaneError{VaneError::Kind::transport, std::move(read).error().message});
  return std::move(read).value();
}

}  // namespace nightweave_core::vane
