#pragma once
// The model identity of one job, built by the executor after the inference.

#include <optional>
#include <string_view>

#include "nightweave_core/agent/runtime_client.hpp"
#include "nightweave_core/inference.hpp"
#include "nightweave_core/receipts/model_identity.hpp"
#include "tf/json.hpp"

namespace nightweave_core::agent {

// Family and version from the tag; the runtime's weights digest only when the node's class may
// vouch for it ("hash_verified"), else none and "claimed_only"; quantization and runtime version
// from the facts whatever the class; context window and num_predict from the applied options
// (0 when negative); temperature, top_p, top_k and seed only when applied (the seed's 64 bits
// read as unsigned); the system prompt's hash from the payload.
receipts::model_identity::ModelIdentity build_model_identity(std::string_view model_tag, std::string_view trust_class,
                                                             const inference::InferenceOptions& applied,
                                                             const tf::json::Value& payload,
                                                             const std::optional<RuntimeFacts>& facts);

}  // namespace nightweave_core::agent
