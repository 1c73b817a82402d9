#pragma once
// Which model ran a job, on which runtime, with which settings, and how far the node vouches for
// it. A receipt of schema "2" carries the identity in two forms: the JSON form of its reply and
// the body object that its signature covers. They differ only for a sampling temperature or top_p
// that is not finite: null in the JSON form, the integer 0 in the body object.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "tf/json.hpp"

namespace nightweave_core::receipts::model_identity {

enum class IdentityAssurance {
  HashVerified,  // the weights digest came from the model runtime on a node of a trusted class
  Attested,      // exists in the forms; nothing chooses it yet
  ClaimedOnly,   // the identity is the node's claim only
};

// "hash_verified", "attested", "claimed_only".
std::string_view to_text(IdentityAssurance a);

struct SamplingParams {
  std::optional<float> temperature;
  std::optional<float> top_p;
  std::optional<std::uint32_t> top_k;
  std::optional<std::uint64_t> seed;
  std::optional<std::uint32_t> num_predict;

  bool operator==(const SamplingParams&) const = default;
};

inline constexpr std::string_view kProvider = "ollama";
inline constexpr std::string_view kRuntime = "ollama";

struct ModelIdentity {
  std::string family;
  std::string provider{kProvider};
  std::string version;
  std::optional<std::string> weights_digest;
  std::optional<std::string> quantization;
  std::string runtime{kRuntime};
  std::optional<std::string> runtime_version;
  std::optional<std::uint32_t> context_window;
  std::optional<std::string> system_prompt_hash;
  SamplingParams sampling;
  IdentityAssurance identity_assurance = IdentityAssurance::ClaimedOnly;

  bool operator==(const ModelIdentity&) const = default;
};

// The body object that a receipt's signed body holds: absent members left out, the two 32-bit
// floats widened to 64-bit values, a value that is not finite written as the integer 0.
tf::json::Value model_identity_to_value(const ModelIdentity& identity);
// The JSON form of the receipt reply: the same, but a non-finite float is written as null.
tf::json::Value model_identity_to_json(const ModelIdentity& identity);

// (family, version): the tag trimmed of Unicode white space and split at its first ":"; no ":"
// gives the whole tag as family and an empty version. Case is kept.
std::pair<std::string, std::string> parse_model_tag(std::string_view tag);

// Whether a node of this trust class may vouch for the weights it runs: "self", "self_device",
// "household", "tarn_owned" and "customer", after trimming and lower-casing.
bool is_trusted_owner_class(std::string_view trust_class);

// The lower-case hex SHA-256 of the payload's "system" member when that is a non-empty string.
std::optional<std::string> system_prompt_hash_from_request(const tf::json::Value& payload);

}  // namespace nightweave_core::receipts::model_identity
