/*
 * Checks the text forms of numbers and values in tf::json by table: format_f64 and format_f32
 * write the shortest digits that read back, keep ".0" on whole numbers, use exponent form from
 * 1e16 up and below 1e-5, and write null for values that are not finite. format_plain_f64 never
 * uses an exponent. to_text orders object keys by byte, and parse keeps the last of two values for
 * one key. describe names a value as error messages quote it. The tests share no state.
 */
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "tf/json.hpp"

namespace tf::json {
namespace {

struct F64Case {
  double value;
  const char* text;
};

// The rows mark the switch points. 9999999999999998.0 is still plain and 1e16 is not; 1e-5 is
// plain and 9.9e-6 is not. A positive exponent carries "+", and no exponent is padded with zeros.
TEST(NumberForms, Float64) {
  const F64Case cases[] = {
      {16.0, "16.0"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {1.5, "1.5"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1e15, "1000000000000000.0"},
      {9999999999999998.0, "9999999999999998.0"},
      {1e16, "1e+16"},
      {1.5e16, "1.5e+16"},
      {1e-5, "0.00001"},
      {1.25e-5, "0.0000125"},
      {9.9e-6, "9.9e-6"},
      {2.5e-7, "2.5e-7"},
      {-2.5e-7, "-2.5e-7"},
      {123456.789, "123456.789"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& c : cases) {
    // The expected text is streamed as the failure label, so a failing row names itself.
    EXPECT_EQ(format_f64(c.value), c.text) << c.text;
  }
}

struct F32Case {
  float value;
  const char* text;
};

// Digits come from the float itself, not from the double it widens to. For example, 12.3f widens
// to 12.300000190734863 but is written "12.3".
TEST(NumberForms, Float32FromItsOwnShortestForm) {
  const F32Case cases[] = {
      {12.3f, "12.3"},  // not the widened 12.300000190734863
      {33.333332f, "33.333332"},
      {100.0f, "100.0"},
      {0.0f, "0.0"},
      {1e-5f, "0.00001"},
      {1e16f, "1e+16"},
      {2.5e-7f, "2.5e-7"},
      {std::numeric_limits<float>::quiet_NaN(), "null"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_f32(c.value), c.text) << c.text;
  }
}

// No exponent at either end: 1e16 is written as 17 digits plus ".0", and 2.5e-7 with six leading
// zeros after the point.
TEST(NumberForms, PlainFormUsedInDescriptions) {
  EXPECT_EQ(format_plain_f64(2.0), "2.0");
  EXPECT_EQ(format_plain_f64(1e16), "10000000000000000.0");
  EXPECT_EQ(format_plain_f64(2.5e-7), "0.00000025");
}

TEST(TextWriter, ValueKeysInAscendingByteOrderAndExactNumbers) {
  Value v = Value::object();
  v["zeta"] = 1;
  v["Alpha"] = -2;
  v["alpha"] = 16.0;
  v["mid"] = Value::array({nullptr, true, "x\"\n\x01"});
  EXPECT_EQ(to_text(v), R"({"Alpha":-2,"alpha":16.0,"mid":[null,true,"x\"\n\u0001"],"zeta":1})");
}

// 0xFF cannot start a UTF-8 sequence. to_text writes U+FFFD (bytes EF BF BD) in its place instead
// of failing.
TEST(TextWriter, InvalidUtf8IsRepairedNotRefused) {
  Value v = std::string(
      "a\xff"
      "b");
  EXPECT_EQ(to_text(v),
            "\"a\xEF\xBF\xBD"
            "b\"");
}

// The same key twice keeps the second value. The last line checks that an unclosed "{" is refused.
TEST(Parse, LastOfTwoValuesForOneKeyWins) {
  auto v = parse(R"({"a":1,"a":2})");
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(to_text(*v), R"({"a":2})");
  EXPECT_FALSE(parse("{").ok());
}

// "2.0" is described as floating point, not integer, so parse keeps whether a number was written
// with a fraction.
TEST(Describe, FoundValueDescriptions) {
  struct Case {
    const char* json;
    const char* description;
  } cases[] = {
      {"null", "null"},
      {"true", "boolean `true`"},
      {"5", "integer `5`"},
      {"-1", "integer `-1`"},
      {"2.0", "floating point `2.0`"},
      {"1.5", "floating point `1.5`"},
      {R"("a\"b")", R"(string "a\"b")"},
      {"[1]", "sequence"},
      {"{}", "map"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(describe(*parse(c.json)), c.description) << c.json;
  }
}

}  // namespace
}  // namespace tf::json
