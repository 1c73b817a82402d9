/*
 * Assembles the model identity recorded in a job's receipt. The family and version come from the
 * model tag, and the sampling settings and context window come from the applied options. The
 * system prompt hash is taken from the payload. Quantization, runtime version and weights digest
 * come from the runtime facts, when there are any.
 */
#include "nightweave_core/agent/model_identity.hpp"

#include <cstdint>

namespace nightweave_core::agent {

receipts::model_identity::ModelIdentity build_model_identity(std::string_view model_tag, std::string_view trust_class,
                                                             const inference::InferenceOptions& applied,
                                                             const tf::json::Value& payload,
                                                             const std::optional<RuntimeFacts>& facts) {
  using receipts::model_identity::IdentityAssurance;
  receipts::model_identity::ModelIdentity id;
  auto [family, version] = receipts::model_identity::parse_model_tag(model_tag);
  id.family = std::move(family);
  id.version = std::move(version);

  // The digest is recorded only for a trusted owner class whose facts include a digest, and only
  // then is the identity HashVerified; every other case is ClaimedOnly.
  const bool vouched = receipts::model_identity::is_trusted_owner_class(trust_class) && facts && facts->digest;
  if (vouched) id.weights_digest = facts->digest;
  id.identity_assurance = vouched ? IdentityAssurance::HashVerified : IdentityAssurance::ClaimedOnly;
  if (facts) {
    id.quantization = facts->quantization_level;
    id.runtime_version = facts->version;
  }

  // Negative sizes become 0 before the unsigned cast, so num_ctx of -1 gives 0 rather than a huge
  // window.
  id.context_window = static_cast<std::uint32_t>(applied.num_ctx < 0 ? 0 : applied.num_ctx);
  id.system_prompt_hash = receipts::model_identity::system_prompt_hash_from_request(payload);
  id.sampling.temperature = applied.temperature;
  id.sampling.top_p = applied.top_p;
  id.sampling.top_k = applied.top_k;
  if (applied.seed) id.sampling.seed = static_cast<std::uint64_t>(*applied.seed);
  id.sampling.num_predict = static_cast<std::uint32_t>(applied.num_predict < 0 ? 0 : applied.num_predict);
  return id;
}

}  // namespace nightweave_core::agent
