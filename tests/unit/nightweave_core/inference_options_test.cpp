/*
 * Checks how inference options are read from a job payload into an InferenceOptions record, how
 * validate_options compares that record with kJobLimits, and how options_to_value writes it back.
 * Each parameterized suite parses a payload text, hands the Value to
 * inference_options_from_payload, then compares the resulting record, the validation outcome or
 * the rendered text. Reading returns a record rather than an error, so a member of the wrong kind
 * or out of range simply keeps its default. Expected records are built by applying a small change
 * to a default-constructed record, so each row names only the fields the payload should alter.
 */
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "nightweave_core/inference.hpp"
#include "tf/testing/case_name.hpp"

namespace {

using nightweave_core::inference::inference_options_from_payload;
using nightweave_core::inference::InferenceOptions;
using nightweave_core::inference::kJobLimits;
using nightweave_core::inference::options_to_value;
using nightweave_core::inference::validate_options;
using tf::json::Value;

// A parse failure fails the test but still returns an empty Value so the row can finish.
Value parse(const std::string& text) {
  auto v = tf::json::parse(text);
  EXPECT_TRUE(v.ok()) << text;
  return v.ok() ? *v : Value();
}

// Takes the change by std::function so both generic lambdas and kNone can be passed.
InferenceOptions defaults_with(const std::function<void(InferenceOptions&)>& change) {
  InferenceOptions o;
  change(o);
  return o;
}

struct ReadCase {
  const char* payload;
  InferenceOptions expected;
};

class ReadingOptions : public ::testing::TestWithParam<ReadCase> {};

TEST_P(ReadingOptions, GivesTheRecord) {
  const auto& c = GetParam();
  EXPECT_EQ(inference_options_from_payload(parse(c.payload)), c.expected) << c.payload;
}

// A no-op change: the expected record is all defaults.
const auto kNone = [](InferenceOptions&) {};

// A key inside "options" beats the top-level one. Even a wrong-kind value there blocks the
// fallback: "big" or null leaves the default. schema_size is read only from "options". An
// "options" that is null, an array or a string is ignored in favour of the top-level keys. Numbers
// with a fraction or exponent never count as integers, even when whole.
INSTANTIATE_TEST_SUITE_P(
    Payloads, ReadingOptions,
    ::testing::Values(
        // Where each option is looked up.
        ReadCase{R"({"options": {"num_ctx": 2048}, "num_ctx": 1024})",
                 defaults_with([](auto& o) { o.num_ctx = 2048; })},
        ReadCase{R"({"num_ctx": 1024})", defaults_with([](auto& o) { o.num_ctx = 1024; })},
        ReadCase{R"({"options": {"num_ctx": "big"}, "num_ctx": 1024})", defaults_with(kNone)},
        ReadCase{R"({"options": {"temperature": null}, "temperature": 0.5})", defaults_with(kNone)},
        ReadCase{R"({"options": {"num_ctx": 2048}, "num_predict": 100, "keep_alive": "5m"})",
                 defaults_with([](auto& o) {
                   // Keys can mix sources: num_ctx comes from "options", while num_predict and
                   // keep_alive, absent there, come from the top level.
                   o.num_ctx = 2048;
                   o.num_predict = 100;
                   o.keep_alive = "5m";
                 })},
        ReadCase{R"({"options": {"schema_size": 10}})", defaults_with([](auto& o) { o.schema_size = 10; })},
        ReadCase{R"({"schema_size": 10})", defaults_with(kNone)},
        ReadCase{R"({"options": {}, "schema_size": 10})", defaults_with(kNone)},
        ReadCase{R"({"options": null, "num_predict": 100})", defaults_with([](auto& o) { o.num_predict = 100; })},
        ReadCase{R"({"options": [], "num_predict": 100})", defaults_with([](auto& o) { o.num_predict = 100; })},
        ReadCase{R"({"options": "x", "seed": 7})", defaults_with([](auto& o) { o.seed = 7; })},
        // A payload that is not an object gives every default.
        ReadCase{R"([{"num_ctx": 1}])", defaults_with(kNone)}, ReadCase{R"("num_ctx")", defaults_with(kNone)},
        ReadCase{R"(null)", defaults_with(kNone)}, ReadCase{R"(12)", defaults_with(kNone)},
        // Which numbers count for the 32-bit sizes.
        ReadCase{R"({"num_predict": -1})", defaults_with([](auto& o) { o.num_predict = -1; })},
        ReadCase{R"({"num_ctx": 2048.0})", defaults_with(kNone)}, ReadCase{R"({"num_ctx": 2e3})", defaults_with(kNone)},
        ReadCase{R"({"num_ctx": 4294967396})", defaults_with([](auto& o) { o.num_ctx = 100; })},
        ReadCase{R"({"num_ctx": 2147483648})", defaults_with([](auto& o) { o.num_ctx = -2147483647 - 1; })},
        ReadCase{R"({"num_ctx": -4294967297})", defaults_with([](auto& o) { o.num_ctx = -1; })},
        ReadCase{R"({"num_ctx": 9223372036854775807})", defaults_with([](auto& o) { o.num_ctx = -1; })},
        ReadCase{R"({"num_ctx": 9223372036854775808})", defaults_with(kNone)},
        ReadCase{R"({"num_ctx": true})", defaults_with(kNone)},
        ReadCase{R"({"options": {"schema_size": -3}})", defaults_with([](auto& o) { o.schema_size = -3; })},
        // Stop lists, keep-alive texts.
        ReadCase{R"({"stop": ["a", 1, null, "b"]})", defaults_with([](auto& o) {
                   // Non-string elements are dropped and the strings keep their order.
                   o.stop = {"a", "b"};
                 })},
        ReadCase{R"({"stop": "x"})", defaults_with(kNone)},
        ReadCase{R"({"options": {"stop": ["b", "a", "b"]}, "stop": ["z"]})", defaults_with([](auto& o) {
                   // The "options" list replaces the top-level one whole, duplicates and order
                   // included.
                   o.stop = {"b", "a", "b"};
                 })},
        ReadCase{R"({"keep_alive": 300})", defaults_with(kNone)},
        ReadCase{R"({"keep_alive": ""})", defaults_with([](auto& o) { o.keep_alive = ""; })},
        // Seed: any signed 64-bit integer.
        ReadCase{R"({"seed": -9223372036854775808})",
                 defaults_with([](auto& o) { o.seed = std::numeric_limits<std::int64_t>::min(); })},
        ReadCase{R"({"seed": 9223372036854775808})", defaults_with(kNone)},
        ReadCase{R"({"seed": 1.0})", defaults_with(kNone)},
        // top_k: a non-negative integer, low 32 bits.
        ReadCase{R"({"top_k": 40})", defaults_with([](auto& o) { o.top_k = 40u; })},
        ReadCase{R"({"top_k": -5})", defaults_with(kNone)}, ReadCase{R"({"top_k": 40.0})", defaults_with(kNone)},
        ReadCase{R"({"top_k": 18446744073709551615})", defaults_with([](auto& o) { o.top_k = 4294967295u; })},
        ReadCase{R"({"top_k": 4294967336})", defaults_with([](auto& o) { o.top_k = 40u; })},
        // temperature and top_p: any number, rounded to single precision.
        ReadCase{R"({"temperature": 0.7, "top_p": 1})", defaults_with([](auto& o) {
                   // Integers are accepted for the float fields: top_p 1 reads as 1.0f. Values are
                   // narrowed to float, so 0.7 becomes the nearest float and -1e39 becomes
                   // negative infinity.
                   o.temperature = 0.7f;
                   o.top_p = 1.0f;
                 })},
        ReadCase{R"({"temperature": "0.7"})", defaults_with(kNone)},
        ReadCase{R"({"top_p": 3.4028235e38})",
                 defaults_with([](auto& o) { o.top_p = std::numeric_limits<float>::max(); })},
        ReadCase{R"({"temperature": -1e39})",
                 defaults_with([](auto& o) { o.temperature = -std::numeric_limits<float>::infinity(); })}),
    tf::testing::NameBy<&ReadCase::payload>{});

// Both values exceed float range and read as +infinity, yet options_to_value writes each infinite
// float as 0, since JSON has no infinity.
TEST(ReadingOptions, HugeTemperatureBecomesInfiniteAndIsRenderedAsZero) {
  const auto o = inference_options_from_payload(parse(R"({"temperature": 1e39, "top_p": 1e300})"));
  ASSERT_TRUE(o.temperature.has_value());
  EXPECT_TRUE(std::isinf(*o.temperature) && *o.temperature > 0);
  ASSERT_TRUE(o.top_p.has_value());
  EXPECT_TRUE(std::isinf(*o.top_p));
  const auto v = options_to_value(o);
  EXPECT_EQ(tf::json::to_text(v["temperature"]), "0");
  EXPECT_EQ(tf::json::to_text(v["top_p"]), "0");
}

struct LimitCase {
  const char* payload;
  // The expected text is "code: message".
  const char* display;  // empty when the options pass
};

class ValidatingOptions : public ::testing::TestWithParam<LimitCase> {};

// On success the returned record must equal the input, so validation never alters options. On
// failure only the first exceeded limit is named, checked in the order num_ctx, num_predict, stop
// count, schema_size, as the paired rows show.
TEST_P(ValidatingOptions, PassesUnchangedOrNamesTheFirstLimitExceeded) {
  const auto& c = GetParam();
  const auto options = inference_options_from_payload(parse(c.payload));
  const auto checked = validate_options(options, kJobLimits);
  if (std::string(c.display).empty()) {
    ASSERT_TRUE(checked.ok()) << checked.error().display();
    EXPECT_EQ(*checked, options);
  } else {
    ASSERT_FALSE(checked.ok()) << c.payload;
    EXPECT_EQ(checked.error().display(), c.display);
  }
}

// The limits are num_ctx 8192, num_predict 4096, 8 stop strings and schema_size 65536, each
// inclusive; zero and negative values pass. Sizes are read as 64-bit integers and keep their low
// 32 bits as a signed value. So 4294975488 = 2^32 + 8192 wraps to 8192 and passes, while
// 2147483647 is unchanged and fails.
INSTANTIATE_TEST_SUITE_P(
    Limits, ValidatingOptions,
    ::testing::Values(LimitCase{R"({})", ""},
                      LimitCase{R"({"num_ctx": 8192, "num_predict": 4096, "stop": ["1","2","3","4","5","6","7","8"],
                      "options": {"schema_size": 65536}})",
                                ""},
                      LimitCase{R"({"num_ctx": -5, "num_predict": -1, "options": {"schema_size": -2147483648}})", ""},
                      LimitCase{R"({"num_ctx": 0, "num_predict": 0})", ""},
                      LimitCase{R"({"num_ctx": 8193})", "num_ctx_exceeds_limit: num_ctx 8193 exceeds model limit 8192"},
                      LimitCase{R"({"num_ctx": 9000, "num_predict": 5000})",
                                "num_ctx_exceeds_limit: num_ctx 9000 exceeds model limit 8192"},
                      LimitCase{R"({"num_predict": 5000, "stop": ["1","2","3","4","5","6","7","8","9"]})",
                                "num_predict_exceeds_limit: num_predict 5000 exceeds model limit 4096"},
                      LimitCase{R"({"stop": ["1","2","3","4","5","6","7","8","9"], "options": {"schema_size": 70000}})",
                                "stop_count_exceeds_limit: stop count 9 exceeds limit 8"},
                      // Skipped elements are not counted.
                      LimitCase{R"({"stop": ["1","2","3","4","5","6","7","8", 9, null]})", ""},
                      LimitCase{R"({"options": {"schema_size": 65537}})",
                                "schema_size_exceeds_limit: schema_size 65537 exceeds limit 65536"},
                      // The wrapped value of a 64-bit number is what is compared.
                      LimitCase{R"({"num_ctx": 4294975488})", ""},
                      LimitCase{R"({"num_ctx": 2147483647})",
                                "num_ctx_exceeds_limit: num_ctx 2147483647 exceeds model limit 8192"}),
    tf::testing::NameBy<&LimitCase::payload>{});

// The error keeps code and message as separate fields; display() joins them with ": ", as the
// table above expects.
TEST(ValidatingOptions, RejectionCarriesCodeAndMessageApart) {
  InferenceOptions o;
  o.num_predict = 4097;
  const auto checked = validate_options(o, kJobLimits);
  ASSERT_FALSE(checked.ok());
  EXPECT_EQ(checked.error().code, "num_predict_exceeds_limit");
  EXPECT_EQ(checked.error().message, "num_predict 4097 exceeds model limit 4096");
}

struct RenderCase {
  const char* payload;
  const char* text;
};

class RenderingOptions : public ::testing::TestWithParam<RenderCase> {};

// Five members are always written: keep_alive, num_ctx, num_predict, schema_size and stop. seed,
// temperature, top_k and top_p appear only when set, and members are listed by key. Floats are
// widened to double, so 0.7f prints as 0.699999988079071, and a whole value keeps a fraction (2 →
// 2.0). The defaults are "30m", 4096, 512, 0 and an empty list.
TEST_P(RenderingOptions, WritesMembersInKeyOrderWithTheirKinds) {
  const auto& c = GetParam();
  EXPECT_EQ(tf::json::to_text(options_to_value(inference_options_from_payload(parse(c.payload)))), c.text);
}

INSTANTIATE_TEST_SUITE_P(
    Objects, RenderingOptions,
    ::testing::Values(
        RenderCase{R"({})", R"({"keep_alive":"30m","num_ctx":4096,"num_predict":512,"schema_size":0,"stop":[]})"},
        RenderCase{R"({"options": {"seed": -3, "temperature": 0.7, "top_p": 0.5, "top_k": 40, "stop": ["\n"],
                                   "num_ctx": -1, "schema_size": 5, "keep_alive": "1h"}})",
                   R"({"keep_alive":"1h","num_ctx":-1,"num_predict":512,"schema_size":5,"seed":-3,"stop":["\n"],)"
                   R"("temperature":0.699999988079071,"top_k":40,"top_p":0.5})"},
        RenderCase{R"({"top_k": 0, "temperature": 2})",
                   R"({"keep_alive":"30m","num_ctx":4096,"num_predict":512,"schema_size":0,"stop":[],)"
                   R"("temperature":2.0,"top_k":0})"}),
    tf::testing::NameBy<&RenderCase::payload>{});

// seed is stored as a signed integer, so -1 stays -1. top_k is stored as unsigned, so 4294967295
// does not come back as -1.
TEST(RenderingOptions, KeepsSignedAndUnsignedIntegersApart) {
  InferenceOptions o;
  o.seed = -1;
  o.top_k = 4294967295u;
  const auto v = options_to_value(o);
  EXPECT_TRUE(v["seed"].is_number_integer() && !v["seed"].is_number_unsigned());
  EXPECT_EQ(v["seed"].get<std::int64_t>(), -1);
  EXPECT_TRUE(v["top_k"].is_number_unsigned());
  EXPECT_EQ(v["top_k"].get<std::uint64_t>(), 4294967295u);
}

}  // namespace
