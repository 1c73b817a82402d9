/*
 * Tests the model-identity helpers from the outside. They split a model tag into family and
 * version, accept or refuse owner classes, and hash a request's system prompt. They also render a
 * ModelIdentity in two forms: the body form, which goes into signed receipt bytes, and the JSON
 * form. Each test is table-driven or compares whole canonical_json strings, so any change in key
 * order, number formatting or omission rules shows up as a text mismatch.
 */
#include "nightweave_core/receipts/model_identity.hpp"

#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "nightweave_core/receipts/canonical_json.hpp"
#include "tf/json.hpp"

namespace {

using namespace nightweave_core::receipts::model_identity;
using nightweave_core::receipts::canonical_json;
using tf::json::Value;

// The tag is split at its first colon only, so "a:b:c" keeps "b:c" as the version. Surrounding
// white space, including Unicode spaces, is trimmed, and the letter case of both parts is kept. A
// tag with no colon gives an empty version.
TEST(ModelIdentity, ParseModelTag) {
  struct Case {
    const char* tag;
    const char* family;
    const char* version;
  };
  const Case cases[] = {
      {"llama3.2:3b", "llama3.2", "3b"},
      {"mistral", "mistral", ""},
      {"  llama3.2:1b\t", "llama3.2", "1b"},
      {"\xE3\x80\x80qwen2.5:7b\xC2\xA0", "qwen2.5", "7b"},  // ideographic and no-break spaces
      {":7b", "", "7b"},
      {"a:b:c", "a", "b:c"},
      {"Qwen2.5:32B", "Qwen2.5", "32B"},
      {"llama3.2:", "llama3.2", ""},
      {"", "", ""},
      {" : ", "", ""},
  };
  for (const auto& c : cases) {
    // Structured binding over the returned pair: family first, version second.
    const auto [family, version] = parse_model_tag(c.tag);
    EXPECT_EQ(family, c.family) << '"' << c.tag << '"';
    EXPECT_EQ(version, c.version) << '"' << c.tag << '"';
  }
}

// Matching is exact after trimming and case folding. Prefixes ("selfish") and inner spaces ("self
// device") fail, and folding that yields extra code points does not count as a match.
TEST(ModelIdentity, TrustedOwnerClasses) {
  const std::pair<const char*, bool> cases[] = {
      {"self", true},
      {"self_device", true},
      {"household", true},
      {"tarn_owned", true},
      {"customer", true},
      {"Household ", true},
      {"\tSELF_DEVICE\n", true},
      {"\xC2\xA0"
       "customer",
       true},
      {"guest", false},
      {"demo", false},
      {"", false},
      {"selfish", false},
      {"self device", false},
      {"house hold", false},
      {"self_dev\xC4\xB0"
       "ce",
       false},  // dotted capital I lower-cases to i plus a combining dot
  };
  for (const auto& [cls, trusted] : cases) EXPECT_EQ(is_trusted_owner_class(cls), trusted) << '"' << cls << '"';
}

TEST(ModelIdentity, SystemPromptHash) {
  // SHA-256 of "You are terse." and of "é".
  EXPECT_EQ(system_prompt_hash_from_request(Value::parse(R"({"system":"You are terse.","prompt":"hi"})")),
            "97dd3b604bbdd384a65068c64b6e130c0a1b28c206cc82982b9703774702f24b");
  EXPECT_EQ(system_prompt_hash_from_request(Value::parse(R"({"system":"é"})")),
            "4a99557e4033c3539de2eb65472017cad5f9557f7a0625a09f1c3f6e2ba69c4c");
  // Only a non-empty string under a top-level "system" key of an object is hashed. Empty strings,
  // numbers, null, missing keys, arrays, bare strings and system messages inside "messages" all
  // give nullopt.
  for (const char* text : {R"({"system":""})", R"({"system":7})", R"({"system":null})", R"({"prompt":"x"})",
                           R"([{"system":"x"}])", R"("x")", R"({"messages":[{"role":"system","content":"x"}]})"}) {
    EXPECT_EQ(system_prompt_hash_from_request(Value::parse(text)), std::nullopt) << text;
  }
}

// Fills every member, so the rendered form shows every key the identity can emit.
ModelIdentity full_identity() {
  ModelIdentity id;
  id.family = "qwen2.5";
  id.version = "7b";
  id.weights_digest = "d";
  id.quantization = "q";
  id.runtime_version = "v";
  id.context_window = 4096;
  id.system_prompt_hash = "h";
  // The aggregate order is temperature, top_p, top_k, seed, num_predict. The seed is the largest
  // 64-bit unsigned value and must come out as the exact integer 18446744073709551615, not as a
  // float.
  id.sampling = {0.7f, 0.9f, 40u, 18446744073709551615u, 512u};
  id.identity_assurance = IdentityAssurance::HashVerified;
  return id;
}

// Both renderings must give identical text when all values are finite. The provider and runtime
// members appear even though nothing here sets them, and the 32-bit floats are widened to double
// (0.7f becomes 0.699999988079071).
TEST(ModelIdentity, BodyAndJsonFormsAsText) {
  const ModelIdentity full = full_identity();
  const char* full_text =
      R"({"context_window":4096,"family":"qwen2.5","identity_assurance":"hash_verified","provider":"ollama",)"
      R"("quantization":"q","runtime":"ollama","runtime_version":"v","sampling":{"num_predict":512,)"
      R"("seed":18446744073709551615,"temperature":0.699999988079071,"top_k":40,"top_p":0.8999999761581421},)"
      R"("system_prompt_hash":"h","version":"7b","weights_digest":"d"})";
  EXPECT_EQ(canonical_json(model_identity_to_value(full)), full_text);
  EXPECT_EQ(canonical_json(model_identity_to_json(full)), full_text);

  // Absent members are left out, never null.
  ModelIdentity bare;
  bare.family = "mistral";
  // num_predict is emitted even at 0, while the other sampling members are omitted when unset. The
  // default assurance renders as "claimed_only", and the version is emitted even when empty.
  bare.sampling.num_predict = 0;
  const char* bare_text =
      R"({"family":"mistral","identity_assurance":"claimed_only","provider":"ollama","runtime":"ollama",)"
      R"("sampling":{"num_predict":0},"version":""})";
  EXPECT_EQ(canonical_json(model_identity_to_value(bare)), bare_text);
  EXPECT_EQ(canonical_json(model_identity_to_json(bare)), bare_text);

  // The third assurance level and its string.
  bare.identity_assurance = IdentityAssurance::Attested;
  EXPECT_EQ(model_identity_to_json(bare)["identity_assurance"], "attested");
}

// This is where the two forms differ: infinities and NaN become 0 in the signed body but null in
// the JSON form, and the integer members are unaffected.
TEST(ModelIdentity, NonFiniteSamplingIsZeroInTheBodyAndNullInTheJsonForm) {
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  for (float bad : {inf, -inf, nan}) {
    ModelIdentity id = full_identity();
    id.sampling.temperature = bad;
    id.sampling.top_p = bad;
    const Value body = model_identity_to_value(id);
    const Value json = model_identity_to_json(id);
    EXPECT_EQ(canonical_json(body["sampling"]),
              R"({"num_predict":512,"seed":18446744073709551615,"temperature":0,"top_k":40,"top_p":0})");
    EXPECT_EQ(canonical_json(json["sampling"]),
              R"({"num_predict":512,"seed":18446744073709551615,"temperature":null,"top_k":40,"top_p":null})");
  }
}

}  // namespace
