/*
 * Tests canonical_json, which writes a tf::json Value as compact text with object keys sorted by
 * UTF-8 bytes at every level, fixed string escapes, integers and floats kept distinct, and
 * non-finite numbers written as null. canonical_float applies the same float rule on its own. The
 * cases trace the exponent boundaries of that rule, the widening of 32-bit floats, very deep
 * nesting, and that canonical text parses back to the same value and text.
 */
#include "nightweave_core/receipts/canonical_json.hpp"

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "tf/json.hpp"

namespace {

using nightweave_core::receipts::canonical_float;
using nightweave_core::receipts::canonical_json;
using tf::json::Value;

Value parse(const std::string& text) { return Value::parse(text); }

TEST(CanonicalJson, ObjectsSortAtEveryLevelWithoutWhitespace) {
  EXPECT_EQ(canonical_json(Value::object()), "{}");
  EXPECT_EQ(canonical_json(Value::array()), "[]");

  // b first and d before c in the text; the canonical form turns both round, array order stays.
  const std::string text = canonical_json(parse(R"( { "b" : 1 , "a" : [ { "d" : true , "c" : null } ] } )"));
  EXPECT_EQ(text, R"({"a":[{"c":null,"d":true}],"b":1})");
  // The length is exactly 33 bytes, which proves no blank survives anywhere in the output.
  EXPECT_EQ(text.size(), 33u);

  EXPECT_EQ(canonical_json(parse(R"({"x":[3,1,{"z":{},"y":[]}],"w":{"k2":0,"k1":{"b":0,"a":0}}})")),
            R"({"w":{"k1":{"a":0,"b":0},"k2":0},"x":[3,1,{"y":[],"z":{}}]})");
}

TEST(CanonicalJson, KeysSortByUtf8BytesNotByCharacterOrCase) {
  Value v = Value::object();
  for (const char* k :
       {"z", "\xC3\xA9" /* é */, "a", "Z", "cost_cents", "cost", "_", "\xF0\x9F\x98\x80", "\xE2\x82\xAC"}) {
    // The keys are inserted in mixed order, so the output order can only come from the byte sort.
    v[k] = 0;
  }
  // Z (0x5A) < _ (0x5F) < a < cost < cost_cents < z < é (C3 A9) < € (E2 82 AC) < 😀 (F0 ...)
  EXPECT_EQ(canonical_json(v),
            "{\"Z\":0,\"_\":0,\"a\":0,\"cost\":0,\"cost_cents\":0,\"z\":0,\"\xC3\xA9\":0,\"\xE2\x82\xAC\":0,"
            "\"\xF0\x9F\x98\x80\":0}");
}

TEST(CanonicalJson, StringEscapes) {
  struct Case {
    std::string raw;
    std::string written;
  };
  const Case cases[] = {
      {"say \"hi\"", R"("say \"hi\"")"},
      {"a\\b", R"("a\\b")"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {std::string("\x00", 1), R"("\u0000")"},
      {"\x01", R"("\u0001")"},
      {"\x0b", R"("\u000b")"},
      {"\x1f", R"("\u001f")"},
      {"\x7f", "\"\x7f\""},
      {"a/b", R"("a/b")"},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "\"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80\""},
      {"bad \xFF byte", "\"bad \xEF\xBF\xBD byte\""},  // repaired, so the text stays UTF-8
  };
  for (const auto& c : cases) {
    EXPECT_EQ(canonical_json(Value(c.raw)), c.written) << c.written;
    // Keys are written with the same escapes.
    Value obj = Value::object();
    obj[c.raw] = nullptr;
    EXPECT_EQ(canonical_json(obj), "{" + c.written + ":null}") << c.written;
  }
}

TEST(CanonicalJson, IntegersAndFloatsStayApart) {
  struct Case {
    Value value;
    const char* written;
  };
  // A Value built from an integer prints with no decimal point, while one built from a double
  // always shows a fraction, even 0.0. The int64 minimum and uint64 maximum print in full.
  const Case cases[] = {
      {Value(5), "5"},
      {Value(5.0), "5.0"},
      {Value(-3), "-3"},
      {Value(-3.0), "-3.0"},
      {Value(0), "0"},
      {Value(0.0), "0.0"},
      {Value(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808"},
      {Value(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615"},
      {Value(1e15), "1000000000000000.0"},
      {Value(true), "true"},
      {Value(false), "false"},
      {Value(nullptr), "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(canonical_json(c.value), c.written) << c.written;
  // Text read back keeps the kind it was written with.
  EXPECT_EQ(canonical_json(parse(R"({"f":2.0,"i":2,"e":1E2,"n":-0})")), R"({"e":100.0,"f":2.0,"i":2,"n":0})");
}

// The rule uses the decimal exponent E of the shortest round-trip digits: plain form for E from -5
// to 15, exponent form outside that range. For example, 1e16 has E = 16 and prints "1e+16", while
// 9999999999999998.0 has E = 15 and stays plain. Positive exponents carry "+", negative ones have
// no padding, as in "1e-6", and -0.0 keeps its sign.
TEST(CanonicalJson, FloatRuleAndItsBoundaries) {
  struct Case {
    double value;
    const char* written;
  };
  const Case cases[] = {
      // exponent form above E = 15
      {1e16, "1e+16"},
      {1.5e16, "1.5e+16"},
      {1e300, "1e+300"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {-2.5e20, "-2.5e+20"},
      // plain form from E = 15 down to E = 0
      {1e15, "1000000000000000.0"},
      {9999999999999998.0, "9999999999999998.0"},
      {1234.5, "1234.5"},
      {100.0, "100.0"},
      {12.34, "12.34"},
      {5.0, "5.0"},
      {1.5, "1.5"},
      {1.0, "1.0"},
      {-1.5, "-1.5"},
      {0.1 + 0.2, "0.30000000000000004"},
      // plain form from E = -1 down to E = -5
      {0.5, "0.5"},
      {0.01, "0.01"},
      {0.001234, "0.001234"},
      {0.00012, "0.00012"},
      {0.00001, "0.00001"},
      {-0.00001, "-0.00001"},
      // exponent form below E = -5
      {0.0000099999, "9.9999e-6"},
      {0.000001, "1e-6"},
      {0.0000015, "1.5e-6"},
      {1.2345e-7, "1.2345e-7"},
      {-1.2345e-7, "-1.2345e-7"},
      {std::numeric_limits<double>::denorm_min(), "5e-324"},
      // zeros
      {0.0, "0.0"},
      {-0.0, "-0.0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(canonical_float(c.value), c.written) << c.written;
    EXPECT_EQ(canonical_json(Value(c.value)), c.written) << c.written;
  }
}

TEST(CanonicalJson, NonFiniteNumbersAreNull) {
  Value v = Value::object();
  v["nan"] = std::nan("");
  v["inf"] = std::numeric_limits<double>::infinity();
  v["ninf"] = -std::numeric_limits<double>::infinity();
  // NaN and both infinities all become null, and their keys still sort as usual.
  EXPECT_EQ(canonical_json(v), R"({"inf":null,"nan":null,"ninf":null})");
}

// The settings record's writer and the canonical writer part ways on 32-bit floats: the first
// writes the float's own shortest digits and decides the exponent on them, the second sees the
// widened 64-bit value.
TEST(CanonicalJson, ThirtyTwoBitFloatsAreWidenedUnlikeTheSettingsWriter) {
  struct Case {
    float value;
    const char* settings;
    const char* canonical;
  };
  // 0.5f is exact in binary, so both writers agree. 1e-5f prints plain from the settings writer,
  // but widened it is 9.999999747378752e-6, whose exponent of -6 falls outside the plain range.
  const Case cases[] = {
      {0.7f, "0.7", "0.699999988079071"},         {0.1f, "0.1", "0.10000000149011612"},           {0.5f, "0.5", "0.5"},
      {1e-5f, "0.00001", "9.999999747378752e-6"}, {3.4e38f, "3.4e+38", "3.3999999521443642e+38"},
  };
  for (const auto& c : cases) {
    tf::json::TextWriter settings;
    settings.f32(c.value);
    EXPECT_EQ(settings.text(), c.settings);
    EXPECT_EQ(canonical_json(Value(static_cast<double>(c.value))), c.canonical);
  }
}

TEST(CanonicalJson, DeepNestingNeedsNoCallStack) {
  constexpr int depth = 200000;
  Value v = Value::array();
  for (int i = 0; i < depth; ++i) v = Value::array({std::move(v)});
  const std::string text = canonical_json(v);
  // There are 200001 arrays in all, the innermost one plus 200000 wrappers, each adding one
  // bracket pair, which gives 2 * (depth + 1) bytes.
  ASSERT_EQ(text.size(), 2u * (depth + 1));
  EXPECT_EQ(text.substr(0, 3), "[[[");
  EXPECT_EQ(text.substr(text.size() - 3), "]]]");
}

TEST(CanonicalJson, TextReadsBackToTheSameCanonicalText) {
  const std::string texts[] = {
      R"({"é":[1,2.5,-0.0,"x\u0001y"],"a":{"c":1e-7,"b":null},"Z":18446744073709551615})",
      R"([{"b":{"d":[],"c":{}},"a":true},-9223372036854775808,1.7976931348623157e308])",
  };
  for (const auto& t : texts) {
    const std::string once = canonical_json(parse(t));
    EXPECT_EQ(canonical_json(parse(once)), once);
    EXPECT_EQ(parse(once), parse(t));
  }
}

}  // namespace
