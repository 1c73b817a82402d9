/*
 * Tests job receipts. It builds a fixed receipt by hand and checks its canonical body bytes,
 * SHA-256 content hash and detached Ed25519 signature against values worked out independently. It
 * then checks that any edit breaks both the hash and the signature. Further tests cover how
 * receipt_schema_version chooses which keys the body holds, how the JSON form differs from the
 * body, number formatting, the tag-to-class mapping, the cent price table, dollar conversion and
 * the timestamp shape. fixture_receipt feeds most tests, and verifies checks signatures
 * independently through libsodium.
 */
#include "nightweave_core/receipts/receipt.hpp"

#include <cmath>
#include <limits>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sodium.h>

#include "nightweave_core/crypto/sealing.hpp"
#include "tf/encoding.hpp"
#include "tf/json.hpp"

namespace {

using namespace nightweave_core::receipts;
using nightweave_core::crypto::SigningKey;
using nightweave_core::receipts::model_identity::IdentityAssurance;
using nightweave_core::receipts::model_identity::ModelIdentity;
using tf::json::Value;

// The seed of the first Ed25519 test vector of RFC 8032; its public key is d75a9801…511a.
constexpr const char* kSeedHex = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";

// The fixture receipt's body, written out by hand: keys in byte order at every level, the 32-bit
// floats 0.7 and 0.9 widened (0.699999988079071, 0.8999999761581421), "\n" escaped, é and "/" as
// they are. The hash and the signature below were computed once from these bytes with sha256sum
// and an independent Ed25519 implementation (openssl pkeyutl -rawin) under the seed above.
const std::string kBody =
    R"({"applied_options":{"keep_alive":"30m","num_ctx":4096,"num_predict":512,"schema_size":0,"seed":42,)"
    R"("stop":["\n\nUser:","é/"],"temperature":0.699999988079071,"top_k":40,"top_p":0.8999999761581421},)"
    R"("attempt_id":2,"cost":0.02,"cost_cents":2,"finished":"2026-06-01T09:05:04.500Z",)"
    R"("input_hash":"2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824","input_tokens":2000,)"
    R"("job_id":"job-0001","model_class":"32b","model_id":"qwen2.5:32b",)"
    R"("model_identity":{"context_window":4096,"family":"qwen2.5","identity_assurance":"hash_verified",)"
    R"("provider":"ollama","quantization":"Q4_K_M","runtime":"ollama","runtime_version":"0.6.2",)"
    R"("sampling":{"num_predict":512,"seed":42,"temperature":0.699999988079071,"top_k":40,)"
    R"("top_p":0.8999999761581421},)"
    R"("system_prompt_hash":"a591a6d40bf420404a011733cfb7b190d62c65bf0bcda32b57b277d9ad9f146e","version":"32b",)"
    R"("weights_digest":"sha256:9f438cb9cd581fc025612d27f7c1a6669ff83a8bb0ed86c94fcf4c5440555697"},)"
    R"("node_id":"n-7","output_hash":"486ea46224d1bb4fb680f34f7c9ad96a8f24ec88be73ea8e5a6c65260e9cb8a7",)"
    R"("output_tokens":3000,"parent_receipt_hash":"","price_book_version":"2026.06.1",)"
    R"("receipt_schema_version":"2","requested_options":{"keep_alive":"30m","num_ctx":4096,"num_predict":512,)"
    R"("schema_size":0,"seed":42,"stop":["\n\nUser:","é/"],"temperature":0.699999988079071,"top_k":40,)"
    R"("top_p":0.8999999761581421},"started":"2026-06-01T09:05:03.042Z"})";
// Lowercase hex SHA-256 of kBody exactly as written, so any byte change in body_bytes changes it.
constexpr const char* kHash = "0ff2de66368a50a38a7b315134e1ff33085940a781d152675a4b89efb3d844ed";
// Unpadded base64url of the 64-byte signature, which gives 86 characters (64 × 4 / 3, rounded up).
constexpr const char* kSignature =
    "8h--E5kISDiqh8mKOPmXoCjG5-8jNY6SonvVtrlCnfaqYuwXtTnJj4V0auw9bZK5PH5Vj_DX5cDF0e54mZvzAg";
// Unpadded base64url of the 32-byte public key, which gives 43 characters.
constexpr const char* kSignerPub = "11qYAYKxCrfVS_7TyWQHOg7hcvPapiMlrwIaaPcHURo";

// Dereferences without checks; the hex constant is known to decode to 32 bytes.
SigningKey fixture_key() {
  auto seed = tf::hex_to_bytes(kSeedHex);
  return SigningKey::from_seed(*seed).value();
}

Value fixture_options() {
  Value o = Value::object();
  o["keep_alive"] = "30m";
  o["num_ctx"] = 4096;
  o["num_predict"] = 512;
  o["schema_size"] = 0;
  o["seed"] = 42;
  o["stop"] = Value::array({"\n\nUser:", "\xC3\xA9/"});
  o["temperature"] = static_cast<double>(0.7f);
  o["top_k"] = 40u;
  o["top_p"] = static_cast<double>(0.9f);
  return o;
}

// Mirrors the model_identity object in kBody member by member.
ModelIdentity fixture_identity() {
  ModelIdentity id;
  id.family = "qwen2.5";
  id.version = "32b";
  id.weights_digest = "sha256:9f438cb9cd581fc025612d27f7c1a6669ff83a8bb0ed86c94fcf4c5440555697";
  id.quantization = "Q4_K_M";
  id.runtime_version = "0.6.2";
  id.context_window = 4096;
  id.system_prompt_hash = "a591a6d40bf420404a011733cfb7b190d62c65bf0bcda32b57b277d9ad9f146e";
  id.sampling.temperature = 0.7f;
  id.sampling.top_p = 0.9f;
  id.sampling.top_k = 40;
  id.sampling.seed = 42;
  id.sampling.num_predict = 512;
  id.identity_assurance = IdentityAssurance::HashVerified;
  return id;
}

// Members not set here, such as receipt_schema_version ("2"), parent_receipt_hash ("") and
// price_book_version, come from JobReceipt's defaults, and kBody pins them. model_class and both
// costs are derived through the same helpers the other tests check.
JobReceipt fixture_receipt() {
  JobReceipt r;
  r.job_id = "job-0001";
  r.attempt_id = 2;
  r.input_hash = "2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824";
  r.output_hash = "486ea46224d1bb4fb680f34f7c9ad96a8f24ec88be73ea8e5a6c65260e9cb8a7";
  r.node_id = "n-7";
  r.model_id = "qwen2.5:32b";
  r.model_class = model_class_for(r.model_id);
  r.started = "2026-06-01T09:05:03.042Z";
  r.finished = "2026-06-01T09:05:04.500Z";
  r.input_tokens = 2000;
  r.output_tokens = 3000;
  // For class "32b" with 2000 input and 3000 output tokens this yields 2 cents, which is the
  // cost_cents and the 0.02 cost in kBody.
  r.cost_cents = compute_cost_cents(r.model_class, r.input_tokens, r.output_tokens);
  r.cost = cost_from_cents(r.cost_cents);
  r.requested_options = fixture_options();
  r.applied_options = fixture_options();
  r.model_identity = fixture_identity();
  return r;
}

// Verifies against freshly computed body_bytes of the receipt, not against the stored
// content_hash, so any edit to a receipt field fails. Wrong-length or undecodable signature or key
// values return false before libsodium is called.
bool verifies(const SignedReceipt& s) {
  auto sig = tf::base64url_decode(s.signature);
  auto pub = tf::base64url_decode(s.signer_pub);
  if (!sig || !pub || sig->size() != crypto_sign_BYTES || pub->size() != crypto_sign_PUBLICKEYBYTES) return false;
  const std::string body = body_bytes(s.receipt);
  return crypto_sign_verify_detached(sig->data(), reinterpret_cast<const unsigned char*>(body.data()), body.size(),
                                     pub->data()) == 0;
}

// Lists the top-level keys in the order the parsed Value iterates them.
std::vector<std::string> keys_of(const std::string& canonical) {
  std::vector<std::string> keys;
  const Value v = Value::parse(canonical);
  for (auto it = v.begin(); it != v.end(); ++it) keys.push_back(it.key());
  return keys;
}

TEST(Receipt, FixtureBodyHashAndSignatureMatchIndependentlyComputedBytes) {
  const JobReceipt r = fixture_receipt();
  EXPECT_EQ(body_bytes(r), kBody);
  EXPECT_EQ(content_hash(r), kHash);

  // Ed25519 signing is deterministic, so a fixed seed and fixed bytes give exactly one signature.
  // The signed result must carry the receipt unchanged and no sealed output.
  const SignedReceipt s = sign_receipt(fixture_key(), r);
  EXPECT_EQ(s.signature, kSignature);
  EXPECT_EQ(s.signature.size(), 86u);
  EXPECT_EQ(s.signer_pub, kSignerPub);
  EXPECT_EQ(s.signer_pub.size(), 43u);
  EXPECT_EQ(s.content_hash, kHash);
  EXPECT_FALSE(s.sealed_output_b64.has_value());
  EXPECT_EQ(s.receipt, r);
  EXPECT_TRUE(verifies(s));

  // The Part's key order for a schema-2 receipt with an identity.
  EXPECT_EQ(keys_of(kBody),
            (std::vector<std::string>{"applied_options", "attempt_id", "cost", "cost_cents", "finished", "input_hash",
                                      "input_tokens", "job_id", "model_class", "model_id", "model_identity", "node_id",
                                      "output_hash", "output_tokens", "parent_receipt_hash", "price_book_version",
                                      "receipt_schema_version", "requested_options", "started"}));
}

TEST(Receipt, AnyChangedFieldChangesTheHashAndBreaksTheSignature) {
  const SignedReceipt s = sign_receipt(fixture_key(), fixture_receipt());
  // Two separate signings must compare equal in every member.
  EXPECT_EQ(sign_receipt(fixture_key(), fixture_receipt()), s);  // deterministic

  // Each edit changes only the value's type or width, not what it means at a glance. For example,
  // setting num_ctx to 4096.0 renders as a float and changes the bytes, and the 64-bit 0.7 renders
  // with other digits than 0.7f widened.
  const std::vector<void (*)(JobReceipt&)> edits = {
      [](JobReceipt& r) { r.cost_cents = 3; },
      [](JobReceipt& r) { r.cost = 0.020001; },
      [](JobReceipt& r) { r.parent_receipt_hash = "00"; },
      [](JobReceipt& r) { r.applied_options["temperature"] = 0.7; },  // the 64-bit 0.7 is another value
      [](JobReceipt& r) { r.applied_options["num_ctx"] = 4096.0; },   // a float where an integer was
      [](JobReceipt& r) { r.model_identity->sampling.seed = 43; },
      [](JobReceipt& r) { r.model_identity->identity_assurance = IdentityAssurance::ClaimedOnly; },
  };
  // Each edit is applied to a fresh copy, so the failures do not build on each other.
  for (std::size_t i = 0; i < edits.size(); ++i) {
    SignedReceipt tampered = s;
    edits[i](tampered.receipt);
    EXPECT_NE(content_hash(tampered.receipt), kHash) << "edit " << i;
    EXPECT_FALSE(verifies(tampered)) << "edit " << i;
  }
}

// Case fields: input version, whether the identity is kept, expected top-level key count, and
// whether the version and identity keys appear.
TEST(Receipt, SchemaVersionDecidesWhatTheBodyHolds) {
  struct Case {
    const char* version;
    bool with_identity;
    std::size_t keys;
    bool has_version;
    bool has_identity;
  };
  // A trimmed version that is empty or exactly "1" gives the 17-key layout with neither key. Any
  // other trimmed value, including "3" and "01", gives the newer layout. That layout has 19 keys,
  // or 18 when there is no identity.
  const Case cases[] = {
      {"1", true, 17, false, false},
      {"", true, 17, false, false},
      {" 1 ", true, 17, false, false},
      {"\xC2\xA0"
       "1\t",
       true, 17, false, false},  // no-break space and tab are trimmed too
      {"2", true, 19, true, true},
      {" 2 ", true, 19, true, true},
      {"2", false, 18, true, false},
      {"3", true, 19, true, true},
      {"01", true, 19, true, true},
  };
  for (const auto& c : cases) {
    JobReceipt r = fixture_receipt();
    r.receipt_schema_version = c.version;
    if (!c.with_identity) r.model_identity.reset();
    const Value body = Value::parse(body_bytes(r));
    EXPECT_EQ(body.size(), c.keys) << '"' << c.version << '"';
    EXPECT_EQ(body.contains("receipt_schema_version"), c.has_version) << '"' << c.version << '"';
    EXPECT_EQ(body.contains("model_identity"), c.has_identity) << '"' << c.version << '"';
    if (c.has_version) {
      EXPECT_EQ(body["receipt_schema_version"], c.version);  // untrimmed
    }
  }
}

// Unlike the body, receipt_to_value always writes the version, even "1", and always includes an
// identity that is present. It uses the identity's JSON form, so the infinite temperature becomes
// null. Integer and float members keep their kinds.
TEST(Receipt, JsonFormAlwaysNamesTheVersionAndUsesTheIdentitysJsonForm) {
  JobReceipt r = fixture_receipt();
  r.receipt_schema_version = "1";
  r.model_identity->sampling.temperature = std::numeric_limits<float>::infinity();
  Value v = receipt_to_value(r);
  EXPECT_EQ(v.size(), 19u);
  EXPECT_EQ(v["receipt_schema_version"], "1");
  EXPECT_TRUE(v["model_identity"]["sampling"]["temperature"].is_null());
  EXPECT_TRUE(v["attempt_id"].is_number_integer());
  EXPECT_TRUE(v["cost"].is_number_float());
  EXPECT_EQ(v["applied_options"], fixture_options());

  r.receipt_schema_version = "2";
  // The same infinity in the body becomes 0.
  EXPECT_EQ(Value::parse(body_bytes(r))["model_identity"]["sampling"]["temperature"], 0);

  r.model_identity.reset();
  v = receipt_to_value(r);
  EXPECT_EQ(v.size(), 18u);
  EXPECT_FALSE(v.contains("model_identity"));
}

// Formatting rules for the body: a whole double cost is written as "1.0", not "1", and a very
// small double is written in exponent form as "1e-6".
TEST(Receipt, CostWithATinyFloatOptionAndAWholeCostKeepTheirForms) {
  JobReceipt r = fixture_receipt();
  r.model_identity.reset();
  r.cost = 1.0;
  r.applied_options = Value::object({{"top_p", 0.000001}});
  const std::string body = body_bytes(r);
  EXPECT_NE(body.find(R"("cost":1.0,)"), std::string::npos) << body;
  EXPECT_NE(body.find(R"("applied_options":{"top_p":1e-6})"), std::string::npos) << body;
}

TEST(Receipt, ModelClassForTag) {
  // The mapping ignores case ("QWEN2.5:32B" gives "32b") and falls back to "8b" for tags it does
  // not place, including the empty tag. The rows whose tag holds two sizes fix which one wins.
  const std::pair<const char*, const char*> cases[] = {
      {"qwen2.5:32b", "32b"},    {"qwen2.5:7b", "7b"},
      {"Llama-13B-chat", "13b"}, {"QWEN2.5:32B", "32b"},
      {"llama3.1:70b", "70b"},   {"granite4.1:8b", "8b"},
      {"llama3.2:3b", "8b"},     {"phi3:mini", "8b"},
      {"granite4.1:30b", "8b"},  {"", "8b"},
      {"x-18b-7b", "8b"},        {"x:7b-70b", "70b"},
      {"mistral-7b:13b", "13b"}, {"\xC3\x89-7B", "7b"},
  };
  for (const auto& [tag, cls] : cases) EXPECT_EQ(model_class_for(tag), cls) << tag;
}

TEST(Receipt, CostInCentsFromThePriceTable) {
  struct Case {
    const char* cls;
    std::int32_t input;
    std::int32_t output;
    std::int32_t cents;
  };
  // Pricing rules: round half away from zero, never less than one cent, case-sensitive class names
  // ("CPU" falls to the default row), and a floor of one cent even for negative counts.
  const Case cases[] = {
      {"70b", 2000, 3000, 6},      // 5.6
      {"8b", 100, 500, 1},         // 0.088
      {"7b", 0, 25000, 3},         // exactly 2.5, half away from zero
      {"7b", 0, 15000, 2},         // exactly 1.5
      {"cpu", 0, 0, 1},            // never below one cent
      {"CPU", 50000, 100000, 20},  // the default row (16 + 4), where "cpu" gives 4 + 1
      {"cpu", 50000, 100000, 5},
      {"32b", 10000, 10000, 9},
      {"13b", 10000, 10000, 4},     // 3.6
      {"8b", -100000, -100000, 1},  // negative counts price below zero, so one cent
      {"70b", std::numeric_limits<std::int32_t>::max(), std::numeric_limits<std::int32_t>::max(), 4509716},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(compute_cost_cents(c.cls, c.input, c.output), c.cents) << c.cls << " " << c.input << " " << c.output;
  }
}

// Exact double equality: each result must be the double nearest the written decimal.
TEST(Receipt, CostInDollars) {
  EXPECT_EQ(cost_from_cents(6), 0.06);
  EXPECT_EQ(cost_from_cents(1), 0.01);
  EXPECT_EQ(cost_from_cents(100), 1.0);
  EXPECT_EQ(cost_from_cents(12345), 123.45);
  EXPECT_EQ(cost_from_cents(std::numeric_limits<std::int32_t>::max()), 21474836.47);
}

// Checks only the shape: UTC with a Z suffix and exactly three fractional digits.
TEST(Receipt, NowIsUtcWithMilliseconds) {
  EXPECT_TRUE(std::regex_match(now_iso(), std::regex(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}Z)"))) << now_iso();
}

}  // namespace
