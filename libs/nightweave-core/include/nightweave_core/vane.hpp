#pragma once
// Registration with the control plane: one signed POST to "{base}/v1/nodes/register" that carries
// the node's Ed25519 public key, its hardware profile with the X25519 box public key, the user's
// identity token and the product name. The answer names the node and hands over the enrollment
// token, a policy token and the scheduler's address.
//
// The body is one JSON object written compact with the members of every object in ascending byte
// order of their keys. The signature covers the identity token's bytes immediately followed by
// the canonical JSON text of the profile object, so the control plane can rebuild the signed bytes
// from the body's "identity_jwt" and "hardware_profile" members.
//
// register_with_vane blocks for up to 30 seconds: callers run it on the blocking pool.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nightweave_core/crypto/sealing.hpp"
#include "nightweave_core/hardware_profile.hpp"
#include "tf/json.hpp"
#include "tf/record.hpp"
#include "tf/result.hpp"

namespace nightweave_core::vane {

struct VaneProductConfig {
  std::vector<std::string> recommended_models;
  std::string scheduler_url;
  std::int64_t check_in_interval_seconds = 0;

  bool operator==(const VaneProductConfig&) const = default;
};

struct RegisterResponse {
  std::string node_id;
  std::string enroll_token;
  std::string enroll_token_id;
  std::string enroll_token_expires_at;
  std::string policy_token;
  std::string policy_expires_at;
  std::string policy_public_key;
  std::string scheduler_url;
  VaneProductConfig config;
  bool dev_auth = false;
  std::optional<std::string> dev_auth_note;

  bool operator==(const RegisterResponse&) const = default;
};

// A refused or failed registration. The join flow looks for "401", "unauthorized", "expired" and
// "inactive" in the lower-cased display text to decide on one retry after a session refresh.
struct VaneError {
  enum class Kind { transport, refusal };
  Kind kind = Kind::transport;
  // transport: the HTTP client's or the JSON reader's text; refusal: "status {code} {reason}: {body}".
  std::string detail;

  // "http: {detail}" or "registration rejected: {detail}".
  std::string display() const;
};

// A deep copy with the members of every object ordered by key (bytewise); arrays keep their order.
tf::json::Value canonicalize_json_value(const tf::json::Value& v);

// The profile's JSON object with "box_public_key" set to the given text (replacing one already
// there). bench_score is written as null when absent.
tf::json::Value profile_value_with_box(const assessment::HardwareProfile& profile, std::string_view box_public_key);

// The signed text: the prefix followed by the canonical JSON of the payload object ("{}" for a
// payload that is not an object). No separator, no line end.
std::string registration_message(std::string_view prefix, const tf::json::Value& payload);

// The request body, compact, every object's members in key order:
// ed25519_public_key, hardware_profile, identity_jwt, product, signature.
std::string registration_body(std::string_view product, std::string_view identity_jwt, std::string_view box_public_key,
                              const assessment::HardwareProfile& profile, const crypto::SigningKey& signing_key);

// Reads a 2xx answer body as a RegisterResponse: one JSON value (white space around it only), a
// member given twice refused, null refused except for dev_auth_note, undeclared members ignored.
tf::Result<RegisterResponse, tf::json::ReadError> read_register_response(std::string_view body);

// The POST itself, with its own HTTP client and a 30-second limit for the whole exchange. Every
// trailing "/" of base_url is removed before "/v1/nodes/register" is appended. An answer body is
// read up to 256 KiB: a longer 2xx answer is a transport error, a longer refusal keeps its status
// and the first 1024 bytes of its body (cut before a split UTF-8 sequence). Blocking.
tf::Result<RegisterResponse, VaneError> register_with_vane(std::string_view base_url, std::string_view product,
                                                           std::string_view identity_jwt,
                                                           std::string_view box_public_key,
                                                           const assessment::HardwareProfile& profile,
                                                           const crypto::SigningKey& signing_key);

}  // namespace nightweave_core::vane

template <>
struct tf::json::RecordTraits<nightweave_core::vane::VaneProductConfig> {
  using C = nightweave_core::vane::VaneProductConfig;
  static constexpr std::string_view name = "VaneProductConfig";
  static constexpr auto fields = std::make_tuple(
      defaulted("recommended_models", &C::recommended_models, [] { return std::vector<std::string>{}; }),
      required("scheduler_url", &C::scheduler_url),
      required("check_in_interval_seconds", &C::check_in_interval_seconds));
};

template <>
struct tf::json::RecordTraits<nightweave_core::vane::RegisterResponse> {
  using R = nightweave_core::vane::RegisterResponse;
  static constexpr std::string_view name = "RegisterResponse";
  static constexpr auto fields = std::make_tuple(
      required("node_id", &R::node_id), required("enroll_token", &R::enroll_token),
      required("enroll_token_id", &R::enroll_token_id),
      required("enroll_token_expires_at", &R::enroll_token_expires_at), required("policy_token", &R::policy_token),
      required("policy_expires_at", &R::policy_expires_at), required("policy_public_key", &R::policy_public_key),
      required("scheduler_url", &R::scheduler_url), required("config", &R::config),
      defaulted("dev_auth", &R::dev_auth, [] { return false; }), optional("dev_auth_note", &R::dev_auth_note));
};
