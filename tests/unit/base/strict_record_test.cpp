// Records read straight from JSON text: repeated keys, error paths and positions, both forms, and
// the order in which a streamed reading meets its errors.
#include <gtest/gtest.h>

#include <map>

#include "tf/json_map.hpp"
#include "tf/record.hpp"

namespace tf::json {
namespace {

// A nested record reached through Sample::inner: its u8 level and u32 map values are narrow enough
// that 300 and -1 fail with paths such as inner.level and inner.counts.k, and the defaulted
// equality lets Sample's own comparison include it.
struct Inner {
  std::uint8_t level = 0;
  std::map<std::string, std::uint32_t> counts;
  bool operator==(const Inner&) const = default;
};

// Holds one field of each declaration kind the traits use (required, defaulted and optional) over
// strings, signed integers, a sequence, a free Value and a nested record, so each kind of type and
// range error has a field to land in.
struct Sample {
  std::string name;                  // required
  std::int32_t n = 0;                // defaulted
  std::optional<std::int64_t> seed;  // optional
  std::vector<std::string> tags;     // defaulted
  Value extra;                       // defaulted (null)
  std::optional<Inner> inner;        // defaulted (none)
  bool operator==(const Sample&) const = default;
};

}  // namespace

// The reader takes the record's name from here for messages such as "expected struct Inner"; level
// must be present, while a missing counts takes the empty map from its lambda, so {"level":1} is a
// complete Inner.
template <>
struct RecordTraits<Inner> {
  static constexpr std::string_view name = "Inner";
  static constexpr auto fields =
      std::make_tuple(required("level", &Inner::level),
                      defaulted("counts", &Inner::counts, [] { return std::map<std::string, std::uint32_t>{}; }));
};

// The tuple's order is also the element order of the array form: ["a",1,null,[],{},{"level":1}]
// fills name, n, seed, tags, extra and inner in turn, and a seventh element is refused as trailing
// characters.
template <>
struct RecordTraits<Sample> {
  static constexpr std::string_view name = "Sample";
  static constexpr auto fields = std::make_tuple(
      required("name", &Sample::name), defaulted("n", &Sample::n, [] { return std::int32_t{0}; }),
      optional("seed", &Sample::seed), defaulted("tags", &Sample::tags, [] { return std::vector<std::string>{}; }),
      defaulted("extra", &Sample::extra, [] { return Value(); }),
      defaulted("inner", &Sample::inner, [] { return std::optional<Inner>{}; }));
};

namespace {

// Reduces a strict read to one comparable string: "ok" on success, otherwise "syntax: " for
// malformed text or "data: " for well-formed text of the wrong shape, followed by the error's text
// with its path and position.
std::string outcome(std::string_view text, std::size_t max_depth = default_max_depth) {
  auto r = read_record_strict<Sample>(text, max_depth);
  if (r) return "ok";
  return std::string(r.error().kind == StrictErrorKind::syntax ? "syntax: " : "data: ") + r.error().text();
}

// Positions are the line and 1-based column of the last character read when the error is found: in
// {"name":"a","n":2147483648} the number spans columns 17 to 26, so the overflow is reported at
// column 26, and in {} the missing field is found at the closing brace, column 2.
TEST(StrictRecord, ErrorsWithPathsAndPositions) {
  struct Case {
    std::string text;
    std::string expected;
  } cases[] = {
      {R"({"name":"a"})", "ok"},
      {R"({"name":"a","unknown":[[{"x":{}}]],"Name":1})", "ok"},  // undeclared keys, any case, are skipped
      {R"({"name":"a","x":1,"x":2})", "ok"},                      // and may repeat
      {"{}", "data: missing field `name` at line 1 column 2"},
      {R"({"name":"a","name":"a"})", "data: duplicate field `name` at line 1 column 19"},
      {R"({"name":null})", "data: name: invalid type: null, expected a string at line 1 column 12"},
      {R"({"name":{"a":1}})", "data: name: invalid type: map, expected a string at line 1 column 15"},
      {R"({"name":"a","n":2147483648})",
       "data: n: invalid value: integer `2147483648`, expected i32 at line 1 column 26"},
      {R"({"name":"a","n":-2147483649})",
       "data: n: invalid value: integer `-2147483649`, expected i32 at line 1 column 27"},
      {R"({"name":"a","n":-2147483648})", "ok"},
      {R"({"name":"a","n":1.0})", "data: n: invalid type: floating point `1.0`, expected i32 at line 1 column 19"},
      {R"({"name":"a","n":null})", "data: n: invalid type: null, expected i32 at line 1 column 20"},
      {R"({"name":"a","seed":null})", "ok"},
      {R"({"name":"a","seed":9223372036854775807})", "ok"},
      {R"({"name":"a","seed":9223372036854775808})",
       "data: seed: invalid value: integer `9223372036854775808`, expected i64 at line 1 column 38"},
      {R"({"name":"a","seed":99999999999999999999999})",
       "data: seed: invalid value: integer `99999999999999999999999`, expected i64 at line 1 column 42"},
      {R"({"name":"a","seed":1e3})",
       "data: seed: invalid type: floating point `1000.0`, expected i64 at line 1 column 22"},
      {R"({"name":"a","tags":"x"})", "data: tags: invalid type: string \"x\", expected a sequence at line 1 column 22"},
      {R"({"name":"a","tags":["x",3]})",
       "data: tags[1]: invalid type: integer `3`, expected a string at line 1 column 25"},
      {R"({"name":"a","inner":{"level":300}})",
       "data: inner.level: invalid value: integer `300`, expected u8 at line 1 column 32"},
      {R"({"name":"a","inner":{"level":1,"counts":{"k":-1}}})",
       "data: inner.counts.k: invalid value: integer `-1`, expected u32 at line 1 column 47"},
      {R"({"name":"a","inner":{"level":1,"counts":{"k":1,"k":2}}})", "ok"},  // a map keeps the last value
      {R"({"name":"a","inner":{"level":1,"level":1}})", "data: inner: duplicate field `level` at line 1 column 39"},
      {"{\"name\":\"a\",\n\"inner\":{}}", "data: inner: missing field `level` at line 2 column 10"},
      {R"({"name":"a","extra":[1,{"k":[}]})", "syntax: extra[1].k[0]: expected value at line 1 column 30"},
      // the whole document
      {"5", "data: invalid type: integer `5`, expected struct Sample at line 1 column 1"},
      {"\"x\"", "data: invalid type: string \"x\", expected struct Sample at line 1 column 3"},
      {R"({"name":"a"} x)", "syntax: trailing characters at line 1 column 14"},
      {R"({"name":"a",})", "syntax: trailing comma at line 1 column 13"},
      {"", "syntax: EOF while parsing a value at line 1 column 1"},
      // a streamed reading stops at the first error in text order
      {"{} x", "data: missing field `name` at line 1 column 2"},
      {R"({"n":"x",)", "data: n: invalid type: string \"x\", expected i32 at line 1 column 8"},
      {R"({"name":1,"name":"a"})", "data: name: invalid type: integer `1`, expected a string at line 1 column 9"},
      {R"({"name":"a","name":"b","n":"x"})", "data: duplicate field `name` at line 1 column 19"},
      // the array form: missing elements with a default take it; others end the reading
      {R"(["a"])", "data: invalid length 2, expected struct Sample with 6 elements at line 1 column 5"},
      {"[]", "data: invalid length 0, expected struct Sample with 6 elements at line 1 column 2"},
      {R"(["a",1,null])", "ok"},
      {R"(["a",1,null,[],{},{"level":1}])", "ok"},
      {R"(["a",1,null,[],{},null,7])", "syntax: trailing characters at line 1 column 24"},
      {R"(["a",1,null,[],{},null,])", "syntax: trailing comma at line 1 column 24"},
      {R"(["a",1,null,[],{},null)", "syntax: EOF while parsing a list at line 1 column 23"},
      {R"(["a","1"])", "data: [1]: invalid type: string \"1\", expected i32 at line 1 column 8"},
  };
  // Each failure message carries the input text, so a mismatch shows which document read
  // differently.
  for (const auto& c : cases) EXPECT_EQ(outcome(c.text), c.expected) << c.text;
}

TEST(StrictRecord, ReadsEveryFieldAndItsDefaults) {
  // Keys come in the reverse of their declaration order, so the streamed reader has to match each
  // key by name rather than by position.
  auto full = read_record_strict<Sample>(
      R"({"inner":{"level":3,"counts":{"b":2,"a":1}},"extra":{"z":[1.5,"q"]},"tags":["x","y"],)"
      R"("seed":-4,"n":-1,"name":"n\u00e9"})");
  ASSERT_TRUE(full.ok()) << full.error().text();
  EXPECT_EQ(full->name, "n\xc3\xa9");
  EXPECT_EQ(full->n, -1);
  EXPECT_EQ(full->seed, -4);
  EXPECT_EQ(full->tags, (std::vector<std::string>{"x", "y"}));
  // The free Value is written back out unchanged, its float 1.5 and mixed array included.
  EXPECT_EQ(to_text(full->extra), R"({"z":[1.5,"q"]})");
  ASSERT_TRUE(full->inner.has_value());
  EXPECT_EQ(full->inner->level, 3);
  // std::map orders by key, so counts written as b then a compare equal to a map built as a then
  // b.
  EXPECT_EQ(full->inner->counts, (std::map<std::string, std::uint32_t>{{"a", 1}, {"b", 2}}));

  // Only the required field is given; an empty string still counts as present, and every other
  // field takes its default.
  auto bare = read_record_strict<Sample>(R"({"name":""})");
  ASSERT_TRUE(bare.ok());
  // The aggregate lists Sample's members in declaration order: name, n, seed, tags, extra, inner.
  EXPECT_EQ(*bare, (Sample{"", 0, std::nullopt, {}, Value(), std::nullopt}));

  // The same record read from a value tree agrees wherever both readers accept.
  EXPECT_EQ(*read_record<Sample>(*parse(R"({"name":"a","seed":5,"tags":["t"],"extra":[null]})")),
            *read_record_strict<Sample>(R"({"name":"a","seed":5,"tags":["t"],"extra":[null]})"));
}

// at(levels) builds levels-1 nested brackets, one level below the record: at(6) with max_depth 5
// is five '[' then five ']', whose fifth '[' stands at column 25 after the 20 characters before
// it, so the path names the four arrays already entered, extra[0][0][0][0].
TEST(StrictRecord, DepthLimitReachesIntoFreeAndSkippedValues) {
  // The record is level 1: a free value inside it may reach level max_depth and no further.
  auto at = [](std::size_t levels) { return std::string(levels - 1, '[') + std::string(levels - 1, ']'); };
  EXPECT_EQ(outcome(R"({"name":"a","extra":)" + at(5) + "}", 5), "ok");
  EXPECT_EQ(outcome(R"({"name":"a","extra":)" + at(6) + "}", 5),
            "syntax: extra[0][0][0][0]: recursion limit exceeded at line 1 column 25");
  // An undeclared key is skipped rather than stored, yet its value is held to the same depth limit
  // and reported under its own key.
  EXPECT_EQ(outcome(R"({"name":"a","other":)" + at(6) + "}", 5),
            "syntax: other[0][0][0][0]: recursion limit exceeded at line 1 column 25");
}

// read_record_from_text gives only the bare message, without the path and position that the strict
// reader's text() adds.
TEST(StrictRecord, MessageOnlyReadingForCompiledInText) {
  auto r = read_record_from_text<Sample>(R"({"name":"a","name":"b"})");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "duplicate field `name`");
  EXPECT_TRUE(read_record_from_text<Sample>(R"({"name":"a"})").ok());
}

}  // namespace
}  // namespace tf::json
