// Policy, consent and node key records: golden texts in both forms, read-back, and the
// reading rules particular to each.
#include <numeric>

#include <gtest/gtest.h>

#include "nightweave_core/consent.hpp"
#include "nightweave_core/crypto/node_keys.hpp"
#include "nightweave_core/policy_config.hpp"
#include "tf/testing/records.hpp"

namespace {

using namespace tf::testing;
using nightweave_core::consent::default_consent_version;
using nightweave_core::consent::DonorConsent;
using nightweave_core::consent::may_accept_stranger_jobs;
using nightweave_core::crypto::NodeKeys;
using nightweave_core::policy::PolicyConfig;
using tf::json::read_record;
using tf::json::to_json_text;

// ---- PolicyConfig ------------------------------------------------------------------------------

constexpr const char* kFreshPolicyText =
    R"({"idle_threshold_minutes":5,"battery_min_percent":40,"ac_only":false,"schedule_start_hour":null,)"
    R"("schedule_end_hour":null,"max_concurrent_jobs":1,"user_paused":false,"instant_off":false})";
// value_text sorts members by key, while to_json_text keeps declaration order, so the two golden
// texts differ only in member order and must read to the same record.
constexpr const char* kFreshPolicyValue =
    R"({"ac_only":false,"battery_min_percent":40,"idle_threshold_minutes":5,"instant_off":false,)"
    R"("max_concurrent_jobs":1,"schedule_end_hour":null,"schedule_start_hour":null,"user_paused":false})";

// Each writer must produce its golden text, and each text must read back to the record. The second
// record changes every field, using extremes such as 0 and the u32 maximum. An hour of 99 is
// written and read without complaint, and the positional array form is checked too.
TEST(PolicyConfigJson, GoldenFormsAndReadBack) {
  PolicyConfig fresh;
  EXPECT_EQ(to_json_text(fresh), kFreshPolicyText);
  EXPECT_EQ(value_text(fresh), kFreshPolicyValue);
  EXPECT_EQ(read_ok<PolicyConfig>(kFreshPolicyText), fresh);
  EXPECT_EQ(read_ok<PolicyConfig>(kFreshPolicyValue), fresh);

  // Designated initializers must follow declaration order, which is also the element order of the
  // array form below.
  PolicyConfig set{.idle_threshold_minutes = 0,
                   .battery_min_percent = 4294967295u,
                   .ac_only = true,
                   .schedule_start_hour = 22,
                   .schedule_end_hour = 99,
                   .max_concurrent_jobs = 3,
                   .user_paused = true,
                   .instant_off = true};
  const char* set_text =
      R"({"idle_threshold_minutes":0,"battery_min_percent":4294967295,"ac_only":true,"schedule_start_hour":22,)"
      R"("schedule_end_hour":99,"max_concurrent_jobs":3,"user_paused":true,"instant_off":true})";
  EXPECT_EQ(to_json_text(set), set_text);
  EXPECT_EQ(read_ok<PolicyConfig>(set_text), set);
  EXPECT_EQ(read_ok<PolicyConfig>(value_text(set)), set);
  // The array form in declaration order reads the same record.
  EXPECT_EQ(read_ok<PolicyConfig>(R"([0,4294967295,true,22,99,3,true,true])"), set);
}

// Absent hour keys read as none and are written back as null. Unknown keys of any shape are
// ignored rather than rejected.
TEST(PolicyConfigJson, MissingHoursReadAsNoneAndAreWrittenAsNull) {
  auto p = read_ok<PolicyConfig>(
      R"({"idle_threshold_minutes":5,"battery_min_percent":40,"ac_only":false,"max_concurrent_jobs":1,)"
      R"("user_paused":false,"instant_off":false,"unknown":[1,{"x":null}]})");
  EXPECT_EQ(p, PolicyConfig{});
  EXPECT_EQ(to_json_text(p), kFreshPolicyText);
}

// Type and value errors in keys that are present come before any missing-field error, and keys are
// visited in ascending name order, not payload order. Missing fields are named in declaration
// order. Integers must fit u32, and a number with a fraction or exponent is floating point even
// when whole (1e2 shows as 100.0). The array form needs exactly eight elements: too few names the
// struct, too many reports the count.
TEST(PolicyConfigJson, ReadingErrors) {
  const ErrorCase cases[] = {
      {R"("policy")", "invalid type: string \"policy\", expected struct PolicyConfig"},
      {"null", "invalid type: null, expected struct PolicyConfig"},
      {"true", "invalid type: boolean `true`, expected struct PolicyConfig"},
      {"{}", "missing field `idle_threshold_minutes`"},
      // the first missing required key in declaration order is named
      {R"({"idle_threshold_minutes":5,"battery_min_percent":40,"max_concurrent_jobs":1,"instant_off":false})",
       "missing field `ac_only`"},
      {R"({"idle_threshold_minutes":5,"battery_min_percent":40,"ac_only":false,"max_concurrent_jobs":1})",
       "missing field `user_paused`"},
      // integers: 32-bit range only, no fractions
      {R"({"idle_threshold_minutes":-1})", "invalid value: integer `-1`, expected u32"},
      {R"({"idle_threshold_minutes":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"battery_min_percent":8.0})", "invalid type: floating point `8.0`, expected u32"},
      {R"({"battery_min_percent":1e2})", "invalid type: floating point `100.0`, expected u32"},
      {R"({"schedule_start_hour":"9"})", "invalid type: string \"9\", expected u32"},
      {R"({"ac_only":null})", "invalid type: null, expected a boolean"},
      {R"({"ac_only":0})", "invalid type: integer `0`, expected a boolean"},
      // keys are taken in ascending order: "ac_only" is read before "battery_min_percent"
      {R"({"battery_min_percent":-5,"ac_only":"yes"})", "invalid type: string \"yes\", expected a boolean"},
      // array form: exactly eight elements, hours may be null but not left out
      {"[]", "invalid length 0, expected struct PolicyConfig with 8 elements"},
      {"[5,40,false]", "invalid length 3, expected struct PolicyConfig with 8 elements"},
      {"[5,40,false,null,null,1,false]", "invalid length 7, expected struct PolicyConfig with 8 elements"},
      {"[5,40,false,null,null,1,false,false,0]", "invalid length 9, expected fewer elements in array"},
      {"[5,-40,false,null,null,1,false,false]", "invalid value: integer `-40`, expected u32"},
  };
  // Each failure message includes the JSON that was read, so the failing row is visible.
  for (const auto& c : cases) EXPECT_EQ(read_error<PolicyConfig>(c.json), c.expected) << c.json;
}

// ---- DonorConsent ------------------------------------------------------------------------------

TEST(DonorConsentJson, GoldenFormsOmitAbsentTimes) {
  // An absent time is left out entirely, not written as null. An empty string counts as present
  // and is written, as the last row shows.
  struct Case {
    DonorConsent consent;
    const char* text;  // the same in both forms: declaration order is byte order
  } cases[] = {
      {DonorConsent{}, R"({"version":""})"},
      {DonorConsent{.granted_at = {}, .revoked_at = {}, .version = "2026.06.1"}, R"({"version":"2026.06.1"})"},
      {DonorConsent{.granted_at = "2026-06-01T12:00:00.000Z", .revoked_at = {}, .version = "2026.06.1"},
       R"({"granted_at":"2026-06-01T12:00:00.000Z","version":"2026.06.1"})"},
      {DonorConsent{.granted_at = {}, .revoked_at = "2026-06-02T08:30:05.123Z", .version = "x"},
       R"({"revoked_at":"2026-06-02T08:30:05.123Z","version":"x"})"},
      {DonorConsent{.granted_at = "", .revoked_at = "r", .version = "v"},
       R"({"granted_at":"","revoked_at":"r","version":"v"})"},
  };
  // Each row is checked through both writers and read back.
  for (const auto& c : cases) {
    EXPECT_EQ(to_json_text(c.consent), c.text);
    EXPECT_EQ(value_text(c.consent), c.text);
    EXPECT_EQ(read_ok<DonorConsent>(c.text), c.consent) << c.text;
  }
}

// Only version has a reading default. When it is missing from an object, or lies past the end of a
// shorter array, it takes default_consent_version(). A null time reads as absent. The array form
// is positional (granted_at, revoked_at, version) and may have fewer than three elements.
TEST(DonorConsentJson, MissingVersionTakesTheCurrentOne) {
  const DonorConsent current{.granted_at = {}, .revoked_at = {}, .version = "2026.06.1"};
  EXPECT_EQ(default_consent_version(), "2026.06.1");
  EXPECT_EQ(read_ok<DonorConsent>("{}"), current);
  EXPECT_EQ(read_ok<DonorConsent>("[]"), current);
  EXPECT_EQ(read_ok<DonorConsent>(R"({"revoked_at":null,"granted_at":null})"), current);
  EXPECT_EQ(read_ok<DonorConsent>(R"(["g"])"),
            (DonorConsent{.granted_at = "g", .revoked_at = {}, .version = "2026.06.1"}));
  EXPECT_EQ(read_ok<DonorConsent>(R"([null,"r"])"),
            (DonorConsent{.granted_at = {}, .revoked_at = "r", .version = "2026.06.1"}));
  EXPECT_EQ(read_ok<DonorConsent>(R"(["g",null,"v"])"),
            (DonorConsent{.granted_at = "g", .revoked_at = {}, .version = "v"}));
}

// Present fields must be strings. null is refused for version, though it is accepted for the
// times. A fourth array element is reported as too many.
TEST(DonorConsentJson, ReadingErrors) {
  const ErrorCase cases[] = {
      {R"({"version":null})", "invalid type: null, expected a string"},
      {R"({"version":2026})", "invalid type: integer `2026`, expected a string"},
      {R"({"granted_at":true})", "invalid type: boolean `true`, expected a string"},
      {R"(["g",null,"v",1])", "invalid length 4, expected fewer elements in array"},
      {"1.5", "invalid type: floating point `1.5`, expected struct DonorConsent"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_error<DonorConsent>(c.json), c.expected) << c.json;
}

// Stranger jobs are allowed only when granted_at is set (an empty string counts), revoked_at is
// unset, and version equals the current one exactly. A longer version or one with a trailing space
// fails, so versions are compared as whole strings, not by prefix or number.
TEST(DonorConsentRule, MayAcceptStrangerJobs) {
  struct Case {
    DonorConsent consent;
    bool expected;
  } cases[] = {
      {DonorConsent{}, false},
      {DonorConsent{.granted_at = "t", .revoked_at = {}, .version = "2026.06.1"}, true},
      {DonorConsent{.granted_at = "", .revoked_at = {}, .version = "2026.06.1"}, true},
      {DonorConsent{.granted_at = {}, .revoked_at = {}, .version = "2026.06.1"}, false},
      {DonorConsent{.granted_at = "t", .revoked_at = "u", .version = "2026.06.1"}, false},
      {DonorConsent{.granted_at = "t", .revoked_at = {}, .version = "2026.06.2"}, false},
      {DonorConsent{.granted_at = "t", .revoked_at = {}, .version = "2026.06.10"}, false},
      {DonorConsent{.granted_at = "t", .revoked_at = {}, .version = "2026.06.1 "}, false},
  };
  // The failure message shows the consent as JSON text to identify the row.
  for (const auto& c : cases) EXPECT_EQ(may_accept_stranger_jobs(c.consent), c.expected) << to_json_text(c.consent);

  // Read with only a grant time, the consent takes the current version and is active.
  EXPECT_TRUE(may_accept_stranger_jobs(read_ok<DonorConsent>(R"({"granted_at":"2026-06-01T00:00:00.000Z"})")));
}

// After two revoke calls the second, later time remains in revoked_at, while granted_at and
// version are untouched.
TEST(DonorConsentRule, RevokeKeepsTheLaterTimeAndTheRest) {
  DonorConsent c{.granted_at = "g", .revoked_at = {}, .version = "2026.06.1"};
  c.revoke("2026-06-01T08:30:05.123Z");
  c.revoke("2026-06-02T09:00:00.000Z");
  EXPECT_EQ(c, (DonorConsent{.granted_at = "g", .revoked_at = "2026-06-02T09:00:00.000Z", .version = "2026.06.1"}));
  EXPECT_FALSE(may_accept_stranger_jobs(c));
}

// ---- NodeKeys ----------------------------------------------------------------------------------

std::vector<std::uint8_t> key_from(std::uint8_t first) {
  // Fills 32 bytes counting up from first. key_from(224) runs from 224 to 255, the top of the byte
  // range.
  std::vector<std::uint8_t> k(32);
  std::iota(k.begin(), k.end(), first);
  return k;
}

// Writes bytes as a JSON array of decimal numbers with no spaces, matching how NodeKeys is
// written.
std::string array_text(const std::vector<std::uint8_t>& bytes) {
  std::string out = "[";
  for (std::size_t i = 0; i < bytes.size(); ++i) out += (i ? "," : "") + std::to_string(bytes[i]);
  return out + "]";
}

// Four distinct keys in the order box_private, box_public, sign_private, sign_public, so any
// mix-up between fields fails the comparison.
NodeKeys sample_keys() { return {key_from(0), key_from(32), key_from(64), key_from(224)}; }

// Builds a golden object whose box_private text is spliced in raw, so a bad value for that one
// field can be tried while the other three stay valid.
std::string keys_text(const std::string& box_private) {
  return R"({"box_private":)" + box_private + R"(,"box_public":)" + array_text(key_from(32)) + R"(,"sign_private":)" +
         array_text(key_from(64)) + R"(,"sign_public":)" + array_text(key_from(224)) + "}";
}

// Keys are written as arrays of decimal bytes, not as encoded strings. The two find checks pin the
// start of sign_public and its last byte, 255. The positional array of four arrays reads the same
// record.
TEST(NodeKeysJson, FourArraysOfDecimalBytesInOrder) {
  const NodeKeys keys = sample_keys();
  const std::string golden = keys_text(array_text(key_from(0)));
  EXPECT_EQ(to_json_text(keys), golden);
  EXPECT_EQ(value_text(keys), golden);  // declaration order is byte order
  EXPECT_NE(golden.find(R"("sign_public":[224,225,)"), std::string::npos);
  EXPECT_NE(golden.find(",255]}"), std::string::npos);
  EXPECT_EQ(read_ok<NodeKeys>(golden), keys);

  const std::string as_array = "[" + array_text(key_from(0)) + "," + array_text(key_from(32)) + "," +
                               array_text(key_from(64)) + "," + array_text(key_from(224)) + "]";
  EXPECT_EQ(read_ok<NodeKeys>(as_array), keys);
}

TEST(NodeKeysJson, EachKeyMustBeExactly32Bytes) {
  auto with_box_private = [](const std::string& v) { return keys_text(v); };
  std::vector<std::uint8_t> short_key = key_from(0);
  short_key.pop_back();
  std::vector<std::uint8_t> long_key = key_from(0);
  long_key.push_back(7);
  std::string bad_element = array_text(key_from(0));
  // Replaces the leading "0" with "256", or "-1" below, giving a full-length key with one bad byte
  // at the front.
  bad_element.replace(1, 1, "256");
  std::string negative_element = array_text(key_from(0));
  negative_element.replace(1, 1, "-1");

  // Elements are judged before length, so [1,2,256] fails on 256 rather than on its count. A
  // string or null is refused as not a sequence. In the object form missing keys are named in
  // declaration order. In the array form the first inner key fails before the outer count is
  // judged, so [[],[],[]] reports length 0.
  struct Case {
    std::string json;
    const char* expected;
  } cases[] = {
      {with_box_private("[]"), "invalid length 0, expected an array of length 32"},
      {with_box_private(array_text(short_key)), "invalid length 31, expected an array of length 32"},
      {with_box_private(array_text(long_key)), "invalid length 33, expected an array of length 32"},
      // elements are read before the length is judged
      {with_box_private("[1,2,256]"), "invalid value: integer `256`, expected u8"},
      {with_box_private(bad_element), "invalid value: integer `256`, expected u8"},
      {with_box_private(negative_element), "invalid value: integer `-1`, expected u8"},
      {with_box_private("[1.0]"), "invalid type: floating point `1.0`, expected u8"},
      {with_box_private(R"(["01"])"), "invalid type: string \"01\", expected u8"},
      {with_box_private(R"("AAEC")"), "invalid type: string \"AAEC\", expected a sequence"},
      {with_box_private("null"), "invalid type: null, expected a sequence"},
      {R"({"box_private":[]})", "invalid length 0, expected an array of length 32"},
      {"{}", "missing field `box_private`"},
      {R"({"box_private":)" + array_text(key_from(0)) + "}", "missing field `box_public`"},
      {"[[],[],[]]", "invalid length 0, expected an array of length 32"},
      {"[]", "invalid length 0, expected struct NodeKeys with 4 elements"},
      {"[" + array_text(key_from(0)) + "]", "invalid length 1, expected struct NodeKeys with 4 elements"},
      {"\"keys\"", "invalid type: string \"keys\", expected struct NodeKeys"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_error<NodeKeys>(c.json), c.expected) << c.json;

  // Five valid keys: the outer count fails only once an extra element is met, so the message
  // reports length 5 rather than naming the struct.
  const std::string k = array_text(key_from(0));
  EXPECT_EQ(read_error<NodeKeys>("[" + k + "," + k + "," + k + "," + k + "," + k + "]"),
            "invalid length 5, expected fewer elements in array");
}

}  // namespace
