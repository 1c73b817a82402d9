#include "nightweave_core/receipts/model_identity.hpp"

#include <cmath>

#include "tf/encoding.hpp"
#include "tf/sha256.hpp"
#include "tf/text.hpp"

namespace nightweave_core::receipts::model_identity {
namespace {

using tf::json::Value;

enum class NonFinite { AsZero, AsNull };

Value float_value(float f, NonFinite non_finite) {
  if (std::isfinite(f)) return Value(static_cast<double>(f));
  return non_finite == NonFinite::AsZero ? Value(std::uint64_t{0}) : Value(nullptr);
}

using tf::json::put;

Value identity_object(const ModelIdentity& id, NonFinite non_finite) {
  // Both taken apart if memory runs out on the way; each member is placed before its value goes in
  // (the sampling object stays held until its member is placed).
  tf::json::Held sampling = Value::object();
  const SamplingParams& s = id.sampling;
  if (s.temperature) put(*sampling, "temperature", float_value(*s.temperature, non_finite));
  if (s.top_p) put(*sampling, "top_p", float_value(*s.top_p, non_finite));
  if (s.top_k) put(*sampling, "top_k", std::uint64_t{*s.top_k});
  if (s.seed) put(*sampling, "seed", *s.seed);
  if (s.num_predict) put(*sampling, "num_predict", std::uint64_t{*s.num_predict});

  tf::json::Held held = Value::object();
  Value& v = *held;
  put(v, "family", id.family);
  put(v, "provider", id.provider);
  put(v, "version", id.version);
  if (id.weights_digest) put(v, "weights_digest", *id.weights_digest);
  if (id.quantization) put(v, "quantization", *id.quantization);
  put(v, "runtime", id.runtime);
  if (id.runtime_version) put(v, "runtime_version", *id.runtime_version);
  if (id.context_window) put(v, "context_window", std::uint64_t{*id.context_window});
  if (id.system_prompt_hash) put(v, "system_prompt_hash", *id.system_prompt_hash);
  put(v, "sampling", std::move(sampling));
  put(v, "identity_assurance", to_text(id.identity_assurance));
  return held.take();
}

}  // namespace

std::string_view to_text(IdentityAssurance a) {
  switch (a) {
    case IdentityAssurance::HashVerified: return "hash_verified";
    case IdentityAssurance::Attested: return "attested";
    case IdentityAssurance::ClaimedOnly: return "claimed_only";
  }
  return "claimed_only";
}

Value model_identity_to_value(const ModelIdentity& identity) { return identity_object(identity, NonFinite::AsZero); }

Value model_identity_to_json(const ModelIdentity& identity) { return identity_object(identity, NonFinite::AsNull); }

std::pair<std::string, std::string> parse_model_tag(std::string_view tag) {
  const std::string_view t = tf::trim_white_space(tag);
  const std::size_t colon = t.find(':');
  if (colon == std::string_view::npos) return {std::string(t), std::string()};
  return {std::string(t.substr(0, colon)), std::string(t.substr(colon + 1))};
}

bool is_trusted_owner_class(std::string_view trust_class) {
  // ASCII lower-casing answers exactly as full Unicode lower-casing here: the only non-ASCII
  // characters whose lower case is ASCII are the Kelvin sign (k) and the dotted capital I (i plus
  // a combining dot), and no trusted class holds a k, while the combining dot never matches.
  const std::string c = tf::ascii_lower(tf::trim_white_space(trust_class));
  return c == "self" || c == "self_device" || c == "household" || c == "tarn_owned" || c == "customer";
}

std::optional<std::string> system_prompt_hash_from_request(const Value& payload) {
  if (!payload.is_object()) return std::nullopt;
  const auto it = payload.find("system");
  if (it == payload.end() || !it->is_string()) return std::nullopt;
  const auto& text = it->get_ref<const std::string&>();
  if (text.empty()) return std::nullopt;
  return tf::sha256_hex(text);
}

}  // namespace nightweave_core::receipts::model_identity
