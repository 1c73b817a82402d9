/*
 * Checks how build_model_identity turns a model tag, a trust class, the applied inference options,
 * a JSON value and optional runtime facts into a ModelIdentity. The first test covers which
 * classes keep the weights digest and get HashVerified. The second covers how context, sampling
 * and the system prompt hash follow from the options and the value.
 */
#include "nightweave_core/agent/model_identity.hpp"

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "nightweave_core/inference.hpp"
#include "tf/json.hpp"

namespace {

using nightweave_core::agent::build_model_identity;
using nightweave_core::agent::RuntimeFacts;
using nightweave_core::inference::InferenceOptions;
using nightweave_core::receipts::model_identity::IdentityAssurance;
using nightweave_core::receipts::model_identity::ModelIdentity;
using tf::json::Value;

// As the cases read them back: digest "d", runtime version "v" and quantization "q".
const RuntimeFacts kFacts{"d", "v", "q"};

TEST(BuildModelIdentity, DigestIsKeptOnlyWhenTheClassMayVouchForIt) {
  struct Case {
    const char* trust_class;
    std::optional<RuntimeFacts> facts;
    std::optional<std::string> digest;
    IdentityAssurance assurance;
    std::optional<std::string> quantization;
    std::optional<std::string> runtime_version;
  };
  // The "Household " case shows the class is matched without regard to case or a trailing space.
  // Only household and self keep the digest and are HashVerified, and only when facts are given.
  // Guest, demo and customer get ClaimedOnly with facts or without.
  const Case cases[] = {
      {"Household ", kFacts, "d", IdentityAssurance::HashVerified, "q", "v"},
      {"self", kFacts, "d", IdentityAssurance::HashVerified, "q", "v"},
      {"guest", kFacts, std::nullopt, IdentityAssurance::ClaimedOnly, "q", "v"},
      {"demo", kFacts, std::nullopt, IdentityAssurance::ClaimedOnly, "q", "v"},
      {"household", std::nullopt, std::nullopt, IdentityAssurance::ClaimedOnly, std::nullopt, std::nullopt},
      {"guest", std::nullopt, std::nullopt, IdentityAssurance::ClaimedOnly, std::nullopt, std::nullopt},
      {"customer", RuntimeFacts{std::nullopt, "v", std::nullopt}, std::nullopt, IdentityAssurance::ClaimedOnly,
       std::nullopt, "v"},
  };
  for (const auto& c : cases) {
    // The tag splits at its colon into family and version. Provider and runtime come out as
    // "ollama" in every case.
    const ModelIdentity id =
        build_model_identity("qwen2.5:7b", c.trust_class, InferenceOptions{}, Value::object(), c.facts);
    EXPECT_EQ(id.family, "qwen2.5");
    EXPECT_EQ(id.version, "7b");
    EXPECT_EQ(id.provider, "ollama");
    EXPECT_EQ(id.runtime, "ollama");
    // Quantization and runtime version pass through for every class that has facts; only the
    // digest depends on the class.
    EXPECT_EQ(id.weights_digest, c.digest) << c.trust_class;
    EXPECT_EQ(id.identity_assurance, c.assurance) << c.trust_class;
    EXPECT_EQ(id.quantization, c.quantization) << c.trust_class;
    EXPECT_EQ(id.runtime_version, c.runtime_version) << c.trust_class;
  }
}

TEST(BuildModelIdentity, SamplingAndContextFromTheAppliedOptions) {
  InferenceOptions applied;
  // Negative options: the context and predict lengths come out as 0, while seed -1 keeps its
  // 64-bit pattern, 18446744073709551615 (2^64 - 1).
  applied.num_ctx = -5;
  applied.num_predict = -1;
  applied.seed = -1;
  applied.top_k = 40;
  // Spaces around the tag are trimmed before the split.
  ModelIdentity id = build_model_identity(" llama3.2:1b ", "guest", applied,
                                          Value::parse(R"({"system":"You are terse."})"), std::nullopt);
  EXPECT_EQ(id.family, "llama3.2");
  EXPECT_EQ(id.version, "1b");
  EXPECT_EQ(id.context_window, 0u);
  EXPECT_EQ(id.sampling.num_predict, 0u);
  EXPECT_EQ(id.sampling.seed, 18446744073709551615u);
  EXPECT_EQ(id.sampling.top_k, 40u);
  EXPECT_FALSE(id.sampling.temperature.has_value());
  EXPECT_FALSE(id.sampling.top_p.has_value());
  // The value holds a system text, so a hash is set. The array value below carries none, and the
  // hash stays unset there.
  EXPECT_EQ(id.system_prompt_hash, "97dd3b604bbdd384a65068c64b6e130c0a1b28c206cc82982b9703774702f24b");

  // A default InferenceOptions yields context 4096 and predict 512, with seed, temperature and
  // top_p set only when given.
  applied = InferenceOptions{};
  applied.temperature = 0.7f;
  applied.top_p = 0.9f;
  id = build_model_identity("mistral", "guest", applied, Value::array(), std::nullopt);
  EXPECT_EQ(id.context_window, 4096u);
  EXPECT_EQ(id.sampling.num_predict, 512u);
  EXPECT_EQ(id.sampling.temperature, 0.7f);
  EXPECT_EQ(id.sampling.top_p, 0.9f);
  EXPECT_FALSE(id.sampling.seed.has_value());
  EXPECT_FALSE(id.system_prompt_hash.has_value());
  // A tag with no colon gives an empty version.
  EXPECT_EQ(id.version, "");
}

}  // namespace
