// The strict reader on its own: syntax errors with their positions and paths, number forms, the
// depth limit, and values far deeper than any stack would take.
#include <gtest/gtest.h>

#include <string>

#include "tf/json_strict.hpp"

namespace tf::json {
namespace {

// "ok <compact text>" or the error's full text, prefixed with its kind.
std::string outcome(std::string_view text, std::size_t max_depth = default_max_depth) {
  // Runs parse_strict with the given limit. Success is shown as compact to_text output, so keys
  // come out byte-sorted; an error is prefixed by its kind, syntax or data.
  auto r = parse_strict(text, max_depth);
  if (r) return "ok " + to_text(*r);
  return std::string(r.error().kind == StrictErrorKind::syntax ? "syntax: " : "data: ") + r.error().text();
}

TEST(StrictReader, DocumentsAndSyntaxErrors) {
  struct Case {
    std::string text;
    std::string expected;
  } cases[] = {
      {R"( {"b":[1,-2,3.5,"x",true,null],"a":{}} )", R"(ok {"a":{},"b":[1,-2,3.5,"x",true,null]})"},
      {R"({"k":1,"k":{"z":2}})", R"(ok {"k":{"z":2}})"},  // a free value keeps a repeated key's last value
      {R"("\u00e9\ud83d\ude00\/\b\f\n\r\t\\\"")", "ok \"\u00e9\U0001F600/\\b\\f\\n\\r\\t\\\\\\\"\""},
      {"\"caf\xc3\xa9\"", "ok \"caf\xc3\xa9\""},
      // early ends: just past the last character
      {"", "syntax: EOF while parsing a value at line 1 column 1"},
      {"  \n ", "syntax: EOF while parsing a value at line 2 column 2"},
      {"{", "syntax: EOF while parsing an object at line 1 column 2"},
      {R"({"a")", "syntax: EOF while parsing an object at line 1 column 5"},
      {R"({"a":)", "syntax: a: EOF while parsing a value at line 1 column 6"},
      {"[", "syntax: EOF while parsing a list at line 1 column 2"},
      {"[1,", "syntax: EOF while parsing a value at line 1 column 4"},
      {"\"ab", "syntax: EOF while parsing a string at line 1 column 4"},
      {"nul", "syntax: EOF while parsing a value at line 1 column 4"},
      {"-", "syntax: EOF while parsing a value at line 1 column 2"},
      {"1.", "syntax: EOF while parsing a value at line 1 column 3"},
      // the offending character
      {R"({"a":1 "b":2})", "syntax: expected `,` or `}` at line 1 column 8"},
      {"[1 2]", "syntax: expected `,` or `]` at line 1 column 4"},
      {R"({"a":1,})", "syntax: trailing comma at line 1 column 8"},
      {"[1,]", "syntax: trailing comma at line 1 column 4"},
      {R"({"a" 1})", "syntax: expected `:` at line 1 column 6"},
      {"{1:2}", "syntax: key must be a string at line 1 column 2"},
      {"1 2", "syntax: trailing characters at line 1 column 3"},
      {"{}}", "syntax: trailing characters at line 1 column 3"},
      {"nulx", "syntax: expected ident at line 1 column 4"},
      {"True", "syntax: expected value at line 1 column 1"},
      {"\xef\xbb\xbf{}", "syntax: expected value at line 1 column 1"},  // no byte-order mark
      {"'a'", "syntax: expected value at line 1 column 1"},
      {"01", "syntax: invalid number at line 1 column 2"},
      {"-a", "syntax: invalid number at line 1 column 2"},
      {"1.e5", "syntax: invalid number at line 1 column 3"},
      {"+1", "syntax: expected value at line 1 column 1"},
      {"[1e400]", "syntax: [0]: number out of range at line 1 column 2"},
      {"-1e400", "syntax: number out of range at line 1 column 1"},
      {std::string(400, '9'), "syntax: number out of range at line 1 column 1"},
      {"\"a\x01\"", "syntax: control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {R"("\q")", "syntax: invalid escape at line 1 column 3"},
      {R"("\u12G4")", "syntax: invalid escape at line 1 column 6"},
      {R"("\ud800")", "syntax: lone surrogate in hex escape at line 1 column 2"},
      {R"("\ud800\u0041")", "syntax: lone surrogate in hex escape at line 1 column 8"},
      {R"("\udc00")", "syntax: lone surrogate in hex escape at line 1 column 2"},
      {"\"\xff\"", "syntax: invalid UTF-8 in string at line 1 column 2"},
      {"\"\xc0\xaf\"", "syntax: invalid UTF-8 in string at line 1 column 2"},      // overlong
      {"\"\xed\xa0\x80\"", "syntax: invalid UTF-8 in string at line 1 column 2"},  // a surrogate
      {"\"\xe2\x82\"", "syntax: invalid UTF-8 in string at line 1 column 2"},      // cut short
      // paths name the members and elements the reader was inside
      {R"({"a":[1,{"b":tru}]})", "syntax: a[1].b: expected ident at line 1 column 17"},
      {"{\n  \"a\": x\n}", "syntax: a: expected value at line 2 column 8"},
      {"[[1],[2,}]]", "syntax: [1][1]: expected value at line 1 column 9"},
      {"[[1],[2}]]", "syntax: [1]: expected `,` or `]` at line 1 column 8"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(c.text), c.expected) << c.text;
}

// Integers above 18446744073709551615 or below -9223372036854775808 become big_integer. Their
// value-tree form is a double, while describe keeps the written digits. "-0" is a signed integer
// with value 0. describe shows 2.5e-7 in plain form, "0.00000025", while the value tree uses an
// exponent.
TEST(StrictReader, NumbersKeepTheirWrittenForm) {
  using F = Number::Form;
  struct Case {
    const char* text;
    F form;
    const char* value;     // the value tree's text
    const char* describe;  // as error messages name it
  } cases[] = {
      {"0", F::unsigned_integer, "0", "integer `0`"},
      {"18446744073709551615", F::unsigned_integer, "18446744073709551615", "integer `18446744073709551615`"},
      {"18446744073709551616", F::big_integer, "1.8446744073709552e+19", "integer `18446744073709551616`"},
      {"-9223372036854775808", F::signed_integer, "-9223372036854775808", "integer `-9223372036854775808`"},
      {"-9223372036854775809", F::big_integer, "-9.223372036854776e+18", "integer `-9223372036854775809`"},
      {"-0", F::signed_integer, "0", "integer `0`"},
      {"1.0", F::floating, "1.0", "floating point `1.0`"},
      {"1E2", F::floating, "100.0", "floating point `100.0`"},
      {"2.5e-7", F::floating, "2.5e-7", "floating point `0.00000025`"},
      {"1e-400", F::floating, "0.0", "floating point `0.0`"},
      {"-1e-400", F::floating, "-0.0", "floating point `-0.0`"},
  };
  for (const auto& c : cases) {
    // Reads a single number by hand; finish then checks that nothing follows it.
    StrictReader r(c.text);
    Number n;
    ASSERT_TRUE(r.read_number(n)) << c.text << ": " << r.error().text();
    EXPECT_TRUE(r.finish());
    EXPECT_EQ(n.form, c.form) << c.text;
    EXPECT_EQ(n.text, c.text);
    EXPECT_EQ(to_text(n.to_value()), c.value) << c.text;
    EXPECT_EQ(n.describe(), c.describe) << c.text;
  }
  // integers keep their kind in the value tree
  EXPECT_TRUE(parse_strict("5")->is_number_unsigned());
  EXPECT_TRUE(parse_strict("-5")->is_number_integer());
  EXPECT_TRUE(parse_strict("5.0")->is_number_float());
}

// Same shape as the builder in the nesting-limit test. An empty inner becomes "1".
std::string nested(std::size_t levels, std::string_view inner = "") {
  std::string text;
  for (std::size_t i = 0; i < levels; ++i) text += i % 2 == 0 ? "[" : "{\"k\":";
  text += inner.empty() ? "1" : inner;
  for (std::size_t i = levels; i > 0; --i) text += (i - 1) % 2 == 0 ? "]" : "}";
  return text;
}

// The default admits 127 levels and refuses 128. The column is where "1" sat in the 127-level text
// plus one, because in the 128-level text the opener of level 128 stands at that offset.
TEST(StrictReader, DepthLimitCountsTheOutermostLevelAsOne) {
  EXPECT_TRUE(parse_strict(nested(127)).ok());
  auto too_deep = parse_strict(nested(128));
  ASSERT_FALSE(too_deep.ok());
  EXPECT_EQ(too_deep.error().kind, StrictErrorKind::syntax);
  EXPECT_EQ(too_deep.error().message, "recursion limit exceeded");
  EXPECT_EQ(too_deep.error().column, nested(127).find('1') + 1);  // the bracket that opens level 128

  // With limit 2 the third '[' fails at column 3, inside [0][0]. Limit 0 still accepts a scalar
  // but refuses any container. Limit 1 refuses the object inside "a" at its '{'.
  EXPECT_EQ(outcome("[[]]", 2), "ok [[]]");
  EXPECT_EQ(outcome("[[[]]]", 2), "syntax: [0][0]: recursion limit exceeded at line 1 column 3");
  EXPECT_EQ(outcome("{\"a\":{}}", 1), "syntax: a: recursion limit exceeded at line 1 column 6");
  EXPECT_EQ(outcome("1", 0), "ok 1");
  EXPECT_EQ(outcome("[]", 0), "syntax: recursion limit exceeded at line 1 column 1");

  // An unterminated run of brackets far beyond the limit stops at the limit.
  auto flood = parse_strict(std::string(1'000'000, '['));
  ASSERT_FALSE(flood.ok());
  EXPECT_EQ(flood.error().message, "recursion limit exceeded");
}

// The limit is raised to the depth itself. The inner scope ends the parsed value's life, so
// destroying 300,000 levels is exercised as well as reading them.
TEST(StrictReader, ValuesFarDeeperThanTheStackReadSkipAndDestroy) {
  constexpr std::size_t levels = 300'000;
  {
    auto deep = parse_strict(nested(levels), levels);
    ASSERT_TRUE(deep.ok()) << deep.error().text();
  }  // destroyed here
  const std::string text = "[" + nested(levels) + ",2]";
  // One more than levels, because the outer array adds a level around the nested value.
  StrictReader r(text, levels + 1);
  ASSERT_TRUE(r.begin_array());
  // next_element reports item before each element and end after the last.
  ASSERT_EQ(r.next_element(), StrictReader::Step::item);
  ASSERT_TRUE(r.skip_value());
  ASSERT_EQ(r.next_element(), StrictReader::Step::item);
  Number two;
  ASSERT_TRUE(r.read_number(two));
  EXPECT_EQ(two.u, 2u);
  EXPECT_EQ(r.next_element(), StrictReader::Step::end);
  EXPECT_TRUE(r.finish());
}

TEST(StrictReader, DrivenByHandWithDataErrors) {
  // A hand-written reader of {"n": <u8>, ...}: data errors carry the member's path, errors about
  // the object itself do not.
  auto read = [](std::string_view text) -> std::string {
    StrictReader r(text);
    if (!r.begin_object()) return r.error().text();
    std::string key;
    bool seen = false;
    for (;;) {
      const auto step = r.next_key(key);
      if (step == StrictReader::Step::error) return r.error().text();
      if (step == StrictReader::Step::end) break;
      if (key != "n") {
        if (!r.skip_value()) return r.error().text();
        continue;
      }
      if (seen) {
        r.fail_member("duplicate field `n`");
        return r.error().text();
      }
      seen = true;
      Number n;
      if (!r.read_number(n)) return r.error().text();
      // Only an unsigned integer up to 255 passes. A negative number or a float is described as
      // written and reported as a data error.
      if (!n.is_integer() || n.form != Number::Form::unsigned_integer || n.u > 255) {
        r.fail_data("invalid value: " + n.describe() + ", expected u8");
        return r.error().text();
      }
    }
    if (!seen) {
      r.fail_data("missing field `n`");
      return r.error().text();
    }
    // No error is pending before finish. finish then refuses anything after the object, such as
    // the trailing "[".
    EXPECT_FALSE(r.failed());
    return r.finish() ? "ok" : r.error().text();
  };
  EXPECT_EQ(read(R"({"x":[{"y":1}],"n":7})"), "ok");
  EXPECT_EQ(read(R"({"n":300})"), "n: invalid value: integer `300`, expected u8 at line 1 column 8");
  EXPECT_EQ(read(R"({"n":1,"n":1})"), "duplicate field `n` at line 1 column 11");
  EXPECT_EQ(read("{\n}"), "missing field `n` at line 2 column 1");
  EXPECT_EQ(read(R"({"n":1} [)"), "trailing characters at line 1 column 9");
  EXPECT_EQ(read("[]"), "expected an object at line 1 column 1");

  // After the first error every further call fails and the error stays the first one.
  StrictReader r("[x]");
  EXPECT_TRUE(r.begin_array());
  EXPECT_EQ(r.next_element(), StrictReader::Step::item);
  EXPECT_FALSE(r.skip_value());
  EXPECT_EQ(r.next_element(), StrictReader::Step::error);
  EXPECT_FALSE(r.fail_data("later"));
  EXPECT_EQ(r.error().text(), "[0]: expected value at line 1 column 2");
}

}  // namespace
}  // namespace tf::json
