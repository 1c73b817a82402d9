// The settings record: golden texts in both forms with read-back, the object form (each
// required field missing, each default), the array form (every length), error precedence,
// nested errors and integer ranges.
#include <functional>
#include <numeric>

#include <gtest/gtest.h>

#include "state/app_settings.hpp"
#include "tf/testing/records.hpp"

namespace {

using namespace tf::testing;
using nightweave_core::assessment::AssessmentResult;
using nightweave_core::assessment::GpuInfo;
using nightweave_core::assessment::HardwareProfile;
using nightweave_core::consent::DonorConsent;
using nightweave_core::crypto::NodeKeys;
using nightweave_core::model_manager::probe::GpuClass;
using nightweave_core::model_manager::probe::GpuDevice;
using nightweave_core::model_manager::probe::HostCapacity;
using nightweave_core::model_manager::recommend::HardwareTier;
using nightweave_core::model_manager::recommend::Recommendation;
using nightweave_core::model_manager::recommend::RecommendedModel;
using nightweave_core::policy::PolicyConfig;
using tallowfinch::state::app_settings_field_index;
using tallowfinch::state::app_settings_from_value;
using tallowfinch::state::app_settings_from_value_ref;
using tallowfinch::state::app_settings_to_value;
using tallowfinch::state::AppSettings;
using tallowfinch::state::write_app_settings_json;
using tf::json::Value;

// The policy as the direct writer emits it: keys in declaration order, with both schedule hours
// null. It is spliced into the fresh record's written text below.
constexpr const char* kPolicyText =
    R"({"idle_threshold_minutes":5,"battery_min_percent":40,"ac_only":false,"schedule_start_hour":null,)"
    R"("schedule_end_hour":null,"max_concurrent_jobs":1,"user_paused":false,"instant_off":false})";
// The same policy in the text of the value form, where keys come out in ascending byte order, so
// ac_only leads and user_paused ends.
constexpr const char* kPolicyValue =
    R"({"ac_only":false,"battery_min_percent":40,"idle_threshold_minutes":5,"instant_off":false,)"
    R"("max_concurrent_jobs":1,"schedule_end_hour":null,"schedule_start_hour":null,"user_paused":false})";

// The fresh record's written text: fields in declaration order, keys, host_capacity and
// model_recommendation left out entirely, and consent holding only an empty version.
const std::string kFreshText =
    std::string(R"({"scheduler_url":"https://scheduler.olvendra.com","enroll_token":null,"node_id":null,)") +
    R"("node_name":null,"assessment":null,"models_ready":false,"warm_models":[],"policy":)" + kPolicyText +
    R"(,"autostart":false,"joined":false,"consent":{"version":""},"engine_enabled":true,"min_allowed_build":1,)"
    R"("revoked_update_signers":[]})";
// The fresh record after app_settings_to_value and to_text: the same fields and omissions, but
// sorted by key, so assessment comes first and warm_models last.
const std::string kFreshValue =
    std::string(R"({"assessment":null,"autostart":false,"consent":{"version":""},"engine_enabled":true,)") +
    R"("enroll_token":null,"joined":false,"min_allowed_build":1,"models_ready":false,"node_id":null,)"
    R"("node_name":null,"policy":)" +
    kPolicyValue + R"(,"revoked_update_signers":[],"scheduler_url":"https://scheduler.olvendra.com","warm_models":[]})";

// Builds 32 bytes counting up from first, so key(32) holds 32 through 63. The four starts used
// below give four distinct keys with no byte past 127, so nothing wraps.
std::vector<std::uint8_t> key(std::uint8_t first) {
  std::vector<std::uint8_t> k(32);
  std::iota(k.begin(), k.end(), first);
  return k;
}

// One host capacity serves both inside the assessment and as the top-level field, so both copies
// in the written text match the single to_json_text(capacity()) splice.
HostCapacity capacity() {
  return HostCapacity{.os = "macos",
                      .cpu_cores = 10,
                      .total_ram_gb = 32.0,
                      .free_disk_gb = 250.25,
                      .gpu_class = GpuClass::apple_metal,
                      .gpu_count = 1,
                      .total_vram_gb = 0.0,
                      .gpus = {GpuDevice{"Apple Silicon", 0.0}}};
}

// A recommendation with one warm and one optional model, reused like capacity() both inside the
// assessment and at the top level.
Recommendation recommendation() {
  return Recommendation{.tier = HardwareTier::T3,
                        .warm_set = {RecommendedModel{"nomic-embed-text", 0.3, "embed"}},
                        .optional_set = {RecommendedModel{"qwen2.5:32b", 19.0, "judge"}},
                        .total_download_gb = 0.3};
}

// Every field present and different from both the fresh record and the reading defaults.
AppSettings full() {
  AppSettings s;
  s.scheduler_url = "https://sched.example";
  s.enroll_token = "tok";
  s.node_id = "node-1";
  s.node_name = "Studio";
  // Four different keys, so a reader that swapped any two of them would no longer compare equal.
  s.keys = NodeKeys{key(0), key(32), key(64), key(96)};
  s.assessment = AssessmentResult{.profile = HardwareProfile{"macos", 10, 32, {GpuInfo{"Apple Silicon", 0}}, 1.5},
                                  .served_models = {"nomic-embed-text"},
                                  .starter_model = "nomic-embed-text",
                                  .ollama_installed = true,
                                  .model_class = "T3",
                                  .host_capacity = capacity(),
                                  .recommendation = recommendation()};
  s.models_ready = true;
  s.warm_models = {"nomic-embed-text", "granite4.1:8b"};
  s.host_capacity = capacity();
  s.model_recommendation = recommendation();
  // Positional fields, each different from the defaults seen in kPolicyText (5, 40, false, null,
  // null, 1, false, false).
  s.policy = PolicyConfig{10, 50, true, 22, 6, 2, true, true};
  s.autostart = true;
  s.joined = true;
  // Both timestamps set and a non-empty version, so this consent differs from the empty one a
  // missing key reads as.
  s.consent = DonorConsent{"2026-06-01T12:00:00.000Z", "2026-06-02T12:00:00.000Z", "2026.06.1"};
  s.engine_enabled = false;
  // The largest unsigned 64-bit value, 2^64 - 1, which must be written as an exact integer and
  // read back without loss.
  s.min_allowed_build = 18446744073709551615u;
  s.revoked_update_signers = {"signer-a"};
  return s;
}

// Dereferences the conversion result without checking it, so every test built on this depends on
// full() converting.
Value full_value() { return *app_settings_to_value(full()); }

// The minimal object: only the required keys.
Value minimal_value() {
  Value v = Value::object();
  v["scheduler_url"] = "https://sched.example";
  // The default policy, since policy is required in the object form even when its contents are all
  // defaults.
  v["policy"] = tf::json::to_json_value(PolicyConfig{});
  v["autostart"] = true;
  v["joined"] = false;
  return v;
}

// Reads through both entry points and checks that they agree.
tf::json::ReadResult<AppSettings> read_both(const Value& v) {
  auto by_ref = app_settings_from_value_ref(v);
  auto owned = app_settings_from_value(v);
  // A disagreement on success is only recorded as a failure; the by-reference result is still
  // returned so the caller's checks go on.
  EXPECT_EQ(by_ref.ok(), owned.ok());
  if (by_ref.ok() && owned.ok()) {
    EXPECT_EQ(*by_ref, *owned);
  }
  if (!by_ref.ok() && !owned.ok()) {
    // When both fail, the messages must match exactly, so the two entry points cannot report
    // different errors for the same input.
    EXPECT_EQ(by_ref.error().message, owned.error().message);
  }
  return by_ref;
}

std::string settings_error(const Value& v) {
  auto r = read_both(v);
  // The string "ok" stands for success, which lets one table column hold both passing cases and
  // exact error messages.
  return r ? std::string("ok") : r.error().message;
}

// ---- written forms -------------------------------------------------------------------------

TEST(AppSettingsJson, FreshRecordGoldenForms) {
  // The record a new install starts with; its scheduler URL and a min_allowed_build of 1 appear in
  // both golden texts.
  const AppSettings fresh = tallowfinch::state::fresh_app_settings();
  // The direct writer keeps declaration order while the value's text sorts keys, so the two
  // goldens differ only in the order of keys.
  EXPECT_EQ(write_app_settings_json(fresh), kFreshText);
  auto value = app_settings_to_value(fresh);
  ASSERT_TRUE(value.ok());
  EXPECT_EQ(tf::json::to_text(*value), kFreshValue);
  // keys, host_capacity and model_recommendation are left out; the other absent fields are null.
  for (const char* omitted : {"\"keys\"", "\"host_capacity\"", "\"model_recommendation\""}) {
    // Each name is searched with its quotes, so the same letters inside a longer key or a value do
    // not count as a match.
    EXPECT_EQ(kFreshText.find(omitted), std::string::npos) << omitted;
  }

  // Both goldens must read back to the fresh record, so omitted fields and nulls both come back as
  // their defaults.
  auto back = read_both(j(kFreshText));
  ASSERT_TRUE(back.ok()) << back.error().message;
  EXPECT_EQ(*back, fresh);
  back = read_both(j(kFreshValue));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, fresh);
}

// The same record is written both ways, and each form is read back to a record equal to full().
TEST(AppSettingsJson, FullRecordGoldenFormsAndReadBack) {
  const AppSettings s = full();
  using tf::json::to_json_text;
  // Nested parts come from to_json_text, so this golden pins only the top-level layout. Here
  // host_capacity sits between warm_models and model_recommendation, and consent carries all three
  // of its fields.
  const std::string text =
      R"({"scheduler_url":"https://sched.example","enroll_token":"tok","node_id":"node-1","node_name":"Studio","keys":)" +
      to_json_text(*s.keys) + R"(,"assessment":)" + to_json_text(*s.assessment) +
      R"(,"models_ready":true,"warm_models":["nomic-embed-text","granite4.1:8b"],"host_capacity":)" +
      to_json_text(capacity()) + R"(,"model_recommendation":)" + to_json_text(recommendation()) +
      R"(,"policy":{"idle_threshold_minutes":10,"battery_min_percent":50,"ac_only":true,"schedule_start_hour":22,)"
      R"("schedule_end_hour":6,"max_concurrent_jobs":2,"user_paused":true,"instant_off":true},"autostart":true,)"
      R"("joined":true,"consent":{"granted_at":"2026-06-01T12:00:00.000Z","revoked_at":"2026-06-02T12:00:00.000Z",)"
      R"("version":"2026.06.1"},"engine_enabled":false,"min_allowed_build":18446744073709551615,)"
      R"("revoked_update_signers":["signer-a"]})";
  EXPECT_EQ(write_app_settings_json(s), text);

  const std::string value_text = tf::json::to_text(full_value());
  // Fragments of the value form's text in the order they must appear. Each spans a key boundary,
  // so together they pin ascending key order at the top level and the first key of several nested
  // objects.
  const std::string value_keys_in_order[] = {
      "{\"assessment\":{\"host_capacity\":{\"cpu_cores\":10,",
      ",\"autostart\":true,\"consent\":{\"granted_at\":",
      ",\"engine_enabled\":false,\"enroll_token\":\"tok\",\"host_capacity\":{\"cpu_cores\":10,",
      ",\"joined\":true,\"keys\":{\"box_private\":[0,1,",
      ",\"min_allowed_build\":18446744073709551615,\"model_recommendation\":{\"optional_set\":[{\"download_size_gb\":"
      "19.0,",
      ",\"models_ready\":true,\"node_id\":\"node-1\",\"node_name\":\"Studio\",\"policy\":{\"ac_only\":true,",
      ",\"revoked_update_signers\":[\"signer-a\"],\"scheduler_url\":\"https://sched.example\",\"warm_models\":[",
  };
  // Each search starts after the previous match, so the fragments must occur in this order without
  // overlapping. A fragment out of place fails the assert and names itself.
  std::size_t at = 0;
  for (const auto& piece : value_keys_in_order) {
    const std::size_t found = value_text.find(piece, at);
    ASSERT_NE(found, std::string::npos) << piece;
    at = found + piece.size();
  }

  // Both the written text and the value form must read back to the same full record.
  for (const auto& form : {j(text), full_value()}) {
    auto back = read_both(form);
    ASSERT_TRUE(back.ok()) << back.error().message;
    EXPECT_EQ(*back, s);
  }
}

// ---- object form -----------------------------------------------------------------------------

TEST(AppSettingsJson, ObjectFormRequiredFieldsInTheirOrder) {
  // Keys to drop from the full record, and the single missing field the reader must then name.
  struct Case {
    std::vector<const char*> remove;
    const char* expected;
  } cases[] = {
      {{"scheduler_url"}, "missing field `scheduler_url`"},
      {{"policy"}, "missing field `policy`"},
      {{"autostart"}, "missing field `autostart`"},
      {{"joined"}, "missing field `joined`"},
      {{"joined", "autostart", "policy"}, "missing field `policy`"},
      {{"joined", "autostart"}, "missing field `autostart`"},
      {{"joined", "scheduler_url"}, "missing field `scheduler_url`"},
  };
  // Required fields are checked in declaration order: scheduler_url, policy, autostart, joined.
  // Removing joined, autostart and policy therefore names only policy, the earliest of the three.
  for (const auto& c : cases) {
    Value v = full_value();
    for (const char* k : c.remove) v.erase(k);
    // Only the first removed key is streamed, which is enough to tell the cases apart in a failure
    // message.
    EXPECT_EQ(settings_error(v), c.expected) << c.remove.front();
  }
  // With nothing at all, scheduler_url is named first; once it is present, policy is the next one
  // named.
  EXPECT_EQ(settings_error(j("{}")), "missing field `scheduler_url`");
  EXPECT_EQ(settings_error(j(R"({"scheduler_url":"u"})")), "missing field `policy`");
}

TEST(AppSettingsJson, ObjectFormEachMissingKeyTakesItsDefault) {
  struct Case {
    const char* key;
    std::function<void(AppSettings&)> expect;
  } cases[] = {
      {"enroll_token", [](AppSettings& s) { s.enroll_token.reset(); }},
      {"node_id", [](AppSettings& s) { s.node_id.reset(); }},
      {"node_name", [](AppSettings& s) { s.node_name.reset(); }},
      {"keys", [](AppSettings& s) { s.keys.reset(); }},
      {"assessment", [](AppSettings& s) { s.assessment.reset(); }},
      {"models_ready", [](AppSettings& s) { s.models_ready = false; }},
      {"warm_models", [](AppSettings& s) { s.warm_models.clear(); }},
      {"host_capacity", [](AppSettings& s) { s.host_capacity.reset(); }},
      {"model_recommendation", [](AppSettings& s) { s.model_recommendation.reset(); }},
      // the empty consent, not the current version
      {"consent", [](AppSettings& s) { s.consent = DonorConsent{}; }},
      {"engine_enabled", [](AppSettings& s) { s.engine_enabled = true; }},
      {"min_allowed_build", [](AppSettings& s) { s.min_allowed_build = 1; }},
      {"revoked_update_signers", [](AppSettings& s) { s.revoked_update_signers.clear(); }},
  };
  for (const auto& c : cases) {
    Value v = full_value();
    // An erase count of 1 proves the key was present in the full value, so each case really drops
    // something.
    ASSERT_EQ(v.erase(c.key), 1u) << c.key;
    AppSettings expected = full();
    c.expect(expected);
    // Guards that full() differs from the default in this field. Otherwise reading the default
    // would pass even if the reader ignored the key.
    ASSERT_NE(expected, full()) << c.key;
    auto r = read_both(v);
    ASSERT_TRUE(r.ok()) << c.key << ": " << r.error().message;
    EXPECT_EQ(*r, expected) << c.key;
  }

  // Only the required keys: every other field takes its default.
  auto minimal = read_both(minimal_value());
  ASSERT_TRUE(minimal.ok());
  // A default-built record with only the two values the minimal object changes; the default policy
  // and joined false already equal the defaults.
  AppSettings expected;
  expected.scheduler_url = "https://sched.example";
  expected.autostart = true;
  EXPECT_EQ(*minimal, expected);
  EXPECT_EQ(minimal->consent.version, "");
}

// Each listed value replaces one key of an otherwise valid full record, so any error can only come
// from that key.
TEST(AppSettingsJson, ObjectFormFieldValues) {
  struct Case {
    const char* key;
    const char* value;
    const char* expected;  // "ok" when the record reads
  } cases[] = {
      // null is absent for the optional fields ...
      {"enroll_token", "null", "ok"},
      {"keys", "null", "ok"},
      {"assessment", "null", "ok"},
      {"host_capacity", "null", "ok"},
      {"model_recommendation", "null", "ok"},
      // ... and an error everywhere else
      {"scheduler_url", "null", "invalid type: null, expected a string"},
      {"engine_enabled", "null", "invalid type: null, expected a boolean"},
      {"models_ready", "null", "invalid type: null, expected a boolean"},
      {"warm_models", "null", "invalid type: null, expected a sequence"},
      {"revoked_update_signers", "null", "invalid type: null, expected a sequence"},
      {"policy", "null", "invalid type: null, expected struct PolicyConfig"},
      {"consent", "null", "invalid type: null, expected struct DonorConsent"},
      {"min_allowed_build", "null", "invalid type: null, expected u64"},
      // types
      {"node_id", "7", "invalid type: integer `7`, expected a string"},
      {"autostart", "\"true\"", "invalid type: string \"true\", expected a boolean"},
      {"warm_models", "[\"a\",false]", "invalid type: boolean `false`, expected a string"},
      {"warm_models", "\"a\"", "invalid type: string \"a\", expected a sequence"},
      // the integer range of min_allowed_build
      {"min_allowed_build", "0", "ok"},
      {"min_allowed_build", "18446744073709551615", "ok"},
      {"min_allowed_build", "-1", "invalid value: integer `-1`, expected u64"},
      {"min_allowed_build", "2.0", "invalid type: floating point `2.0`, expected u64"},
      {"min_allowed_build", "2.5", "invalid type: floating point `2.5`, expected u64"},
      // nested errors pass through unchanged
      {"policy", R"({"idle_threshold_minutes":5})", "missing field `battery_min_percent`"},
      {"policy", R"([5,40,false,null,null,1,false])", "invalid length 7, expected struct PolicyConfig with 8 elements"},
      {"consent", R"({"version":1})", "invalid type: integer `1`, expected a string"},
      {"keys", R"({"box_private":[1,2,3]})", "invalid length 3, expected an array of length 32"},
      {"keys", R"({"box_private":[300]})", "invalid value: integer `300`, expected u8"},
      {"keys", "[]", "invalid length 0, expected struct NodeKeys with 4 elements"},
      {"host_capacity", R"({"cpu_cores":8})", "missing field `os`"},
      {"host_capacity", R"({"gpu_class":"Metal"})",
       "unknown variant `Metal`, expected one of `none`, `apple_metal`, `nvidia_cuda`, `amd`, `cpu_only`"},
      {"model_recommendation", R"({"tier":{"T9":null}})",
       "unknown variant `T9`, expected one of `T0`, `T1`, `T2`, `T3`, `T4`"},
      {"assessment", R"({"profile":{"os":"macos","cpu_cores":-3}})", "invalid value: integer `-3`, expected u32"},
      {"assessment", "[]", "invalid length 0, expected struct AssessmentResult with 7 elements"},
  };
  // The full value is rebuilt for every case, so one case's replacement never leaks into the next.
  for (const auto& c : cases) {
    Value v = full_value();
    v[c.key] = j(c.value);
    EXPECT_EQ(settings_error(v), c.expected) << c.key << " = " << c.value;
  }
}

// Present keys are visited in ascending byte order and each value is checked as it is met. Missing
// required keys are named only after every present key has been read.
TEST(AppSettingsJson, ObjectFormKeysAreReadInAscendingOrderBeforeMissingKeysAreNamed) {
  // In the last case policy is an empty object, which alone would fail, yet autostart's error is
  // reported because "autostart" sorts before "policy". The third case shows an array-form policy
  // accepted inside an object record.
  const ErrorCase cases[] = {
      // "autostart" comes before "scheduler_url" in byte order
      {R"({"scheduler_url":5,"autostart":1})", "invalid type: integer `1`, expected a boolean"},
      // a bad value is reported before a missing required key
      {R"({"warm_models":null})", "invalid type: null, expected a sequence"},
      // undeclared keys are ignored whatever their value, even near-misses in letter case
      {R"({"Scheduler_url":1,"zzz":{"a":[null]},"scheduler_url":"u","policy":[5,40,false,null,null,1,false,false],)"
       R"("autostart":false,"joined":true})",
       "ok"},
      {R"({"scheduler_url":"u","policy":{},"autostart":1})", "invalid type: integer `1`, expected a boolean"},
  };
  for (const auto& c : cases) EXPECT_EQ(settings_error(j(c.json)), c.expected) << c.json;

  // A key given twice in the text reads its last value.
  auto twice = read_both(j(R"({"scheduler_url":"first","policy":)" + std::string(kPolicyText) +
                           R"(,"autostart":false,"joined":false,"scheduler_url":"second"})"));
  ASSERT_TRUE(twice.ok());
  EXPECT_EQ(twice->scheduler_url, "second");
}

TEST(AppSettingsJson, NeitherObjectNorArray) {
  // Any top-level value other than an object or array is rejected with its own type named:
  // integer, null, string, boolean or floating point.
  const ErrorCase cases[] = {
      {"3", "invalid type: integer `3`, expected struct AppSettings"},
      {"null", "invalid type: null, expected struct AppSettings"},
      {"\"settings\"", "invalid type: string \"settings\", expected struct AppSettings"},
      {"false", "invalid type: boolean `false`, expected struct AppSettings"},
      {"-0.5", "invalid type: floating point `-0.5`, expected struct AppSettings"},
  };
  for (const auto& c : cases) EXPECT_EQ(settings_error(j(c.json)), c.expected) << c.json;
}

// ---- array form ------------------------------------------------------------------------------

// The full record as an array, elements 13 to 16 differing from their defaults.
Value full_array() {
  // Elements follow declaration order, the same positions app_settings_field_index returns, so
  // index k holds the field named at k in the FieldIndex test.
  Value a = Value::array();
  Value v = full_value();
  for (const char* k : {"scheduler_url", "enroll_token", "node_id", "node_name", "keys", "assessment", "models_ready",
                        "warm_models", "host_capacity", "model_recommendation", "policy", "autostart", "joined",
                        "consent", "engine_enabled", "min_allowed_build", "revoked_update_signers"}) {
    // Every field of full() is set, so each name is present in the value and the array gets all 17
    // elements.
    a.push_back(v[k]);
  }
  return a;
}

TEST(AppSettingsJson, ArrayFormEveryLength) {
  // Takes the first n elements of the full array and pads with nulls past 17, so lengths 18 and 19
  // can be tried too.
  auto prefix = [](std::size_t n) {
    Value full = full_array();
    Value a = Value::array();
    for (std::size_t i = 0; i < n && i < full.size(); ++i) a.push_back(full[i]);
    while (a.size() < n) a.push_back(nullptr);
    return a;
  };
  // The count in a too-short message is the position of the first element that may not be missing,
  // not always the array's own length.
  const char* short_of = "expected struct AppSettings with 17 elements";
  struct Case {
    std::size_t length;
    std::string expected;
  } cases[] = {
      {0, std::string("invalid length 0, ") + short_of},
      {1, std::string("invalid length 1, ") + short_of},
      {2, std::string("invalid length 2, ") + short_of},
      {3, std::string("invalid length 3, ") + short_of},
      {4, std::string("invalid length 5, ") + short_of},  // keys may be missing, assessment may not
      {5, std::string("invalid length 5, ") + short_of},
      {6, std::string("invalid length 10, ") + short_of},
      {7, std::string("invalid length 10, ") + short_of},
      {8, std::string("invalid length 10, ") + short_of},
      {9, std::string("invalid length 10, ") + short_of},
      {10, std::string("invalid length 10, ") + short_of},
      {11, std::string("invalid length 11, ") + short_of},
      {12, std::string("invalid length 12, ") + short_of},
      {13, "ok"},
      {14, "ok"},
      {15, "ok"},
      {16, "ok"},
      {17, "ok"},
      {18, "invalid length 18, expected fewer elements in array"},
      {19, "invalid length 19, expected fewer elements in array"},
  };
  // For length 7, elements 0 to 6 are present, positions 7 to 9 may be missing, and policy at 10
  // may not, so the message reads "invalid length 10". Lengths 13 to 17 pass because every field
  // from consent on may be missing.
  for (const auto& c : cases) EXPECT_EQ(settings_error(prefix(c.length)), c.expected) << c.length;

  // The elements that are there are read before the length is judged.
  Value bad_then_short = prefix(7);
  // Position 6 is models_ready; a string there is reported even though the array is also too
  // short.
  bad_then_short[6] = "yes";
  EXPECT_EQ(settings_error(bad_then_short), "invalid type: string \"yes\", expected a boolean");
  Value bad_then_long = prefix(18);
  // Position 16 is revoked_update_signers; its type error wins over the too-long error for 18
  // elements.
  bad_then_long[16] = 1;
  EXPECT_EQ(settings_error(bad_then_long), "invalid type: integer `1`, expected a sequence");
  // Four strings fill scheduler_url through node_name, which any string satisfies. Keys may be
  // missing, so assessment at position 5 is the one named.
  EXPECT_EQ(settings_error(j(R"(["a","b","c","d"])")), std::string("invalid length 5, ") + short_of);
}

// Arrays cut to 13 to 17 elements read with each dropped field at the same default the object form
// gives a missing key.
TEST(AppSettingsJson, ArrayFormDefaultsForTheMissingTail) {
  const AppSettings f = full();
  struct Case {
    std::size_t length;
    std::function<void(AppSettings&)> expect;
  } cases[] = {
      {17, [](AppSettings&) {}},
      {16, [](AppSettings& s) { s.revoked_update_signers.clear(); }},
      {15,
       [](AppSettings& s) {
         s.revoked_update_signers.clear();
         s.min_allowed_build = 1;
       }},
      {13,
       [](AppSettings& s) {
         s.revoked_update_signers.clear();
         s.min_allowed_build = 1;
         s.engine_enabled = true;
         s.consent = DonorConsent{};
       }},
  };
  for (const auto& c : cases) {
    // Copied fresh for each case, then cut from the end, so every field past the cut is missing
    // rather than null.
    Value a = full_array();
    while (a.size() > c.length) a.erase(a.size() - 1);
    AppSettings expected = f;
    // Each case resets exactly the dropped trailing fields, leaving the rest as full() set them.
    c.expect(expected);
    auto r = read_both(a);
    ASSERT_TRUE(r.ok()) << c.length << ": " << r.error().message;
    EXPECT_EQ(*r, expected) << c.length;
  }

  // Null elements are absent for the optional fields, and positions 1 to 5 may be null.
  Value nulls = full_array();
  // Positions 1 to 5 are enroll_token through assessment; 8 and 9 are host_capacity and
  // model_recommendation, all optional.
  for (std::size_t i : {1, 2, 3, 4, 5, 8, 9}) nulls[i] = nullptr;
  auto r = read_both(nulls);
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_FALSE(r->enroll_token || r->node_id || r->node_name || r->keys || r->assessment || r->host_capacity ||
               r->model_recommendation);
  // The policy at position 10 still reads correctly, so the nulls do not shift later positions.
  EXPECT_EQ(r->policy, f.policy);
}

// ---- field index -----------------------------------------------------------------------------

TEST(AppSettingsJson, FieldIndex) {
  // Declaration order; each name's expected index is its position in the array form.
  const char* keys[] = {"scheduler_url",
                        "enroll_token",
                        "node_id",
                        "node_name",
                        "keys",
                        "assessment",
                        "models_ready",
                        "warm_models",
                        "host_capacity",
                        "model_recommendation",
                        "policy",
                        "autostart",
                        "joined",
                        "consent",
                        "engine_enabled",
                        "min_allowed_build",
                        "revoked_update_signers"};
  for (std::size_t i = 0; i < std::size(keys); ++i) EXPECT_EQ(app_settings_field_index(keys[i]), i) << keys[i];
  for (const char* other : {"", "Scheduler_url", "scheduler_url ", "key", "keys_", "settings", "consent_active"}) {
    // Only exact names match: a change of case, a trailing space, a prefix or an extension all
    // give 17, one past the last field.
    EXPECT_EQ(app_settings_field_index(other), 17u) << other;
  }
}

}  // namespace
