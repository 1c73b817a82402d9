// The shared reading and writing rules, on a small record that has one field of every kind.
#include <gtest/gtest.h>

#include "tf/record.hpp"

namespace tf::json {
namespace {

enum class Tier { t0, t1, t2 };

struct Inner {
  std::uint32_t n = 0;
  bool operator==(const Inner&) const = default;
};

// The field order in RecordTraits<Sample> below gives the order of written text, the array-form
// positions 0 to 7, and field_index. The member initializers here differ from the defaults given
// there: flag false vs true, small 0 vs 7, tier t0 vs t1. That lets a test tell a filled-in
// default from an untouched member.
struct Sample {
  std::string name;                  // required
  std::optional<std::string> label;  // optional, null when absent
  std::optional<Inner> inner;        // optional with a default, omitted when absent
  bool flag = false;                 // defaulted
  std::vector<std::string> tags;     // defaulted
  double ratio = 0;                  // required
  std::uint8_t small = 0;            // defaulted
  Tier tier = Tier::t0;              // defaulted
  bool operator==(const Sample&) const = default;
};

}  // namespace

// Maps each enumerator to its written name. Reading matches these names exactly, so "t2" is an
// unknown variant, and the error lists the names in this order.
template <>
struct EnumTraits<Tier> {
  static constexpr std::array<std::pair<Tier, std::string_view>, 3> values{
      {{Tier::t0, "T0"}, {Tier::t1, "T1"}, {Tier::t2, "T2"}}};
};

// One required u32 field, so a nested -1 fails the u32 range check, and {} reports the missing `n`
// unchanged.
template <>
struct RecordTraits<Inner> {
  static constexpr std::string_view name = "Inner";
  static constexpr auto fields = std::make_tuple(required("n", &Inner::n));
};

// label is optional, so an absent value is written as null. inner uses Absent::omit, so an absent
// value is left out of the text. The lambdas give the values that fill missing defaulted fields.
template <>
struct RecordTraits<Sample> {
  static constexpr std::string_view name = "Sample";
  static constexpr auto fields = std::make_tuple(
      required("name", &Sample::name), optional("label", &Sample::label),
      defaulted(
          "inner", &Sample::inner, [] { return std::optional<Inner>{}; }, Absent::omit),
      defaulted("flag", &Sample::flag, [] { return true; }),
      defaulted("tags", &Sample::tags, [] { return std::vector<std::string>{}; }), required("ratio", &Sample::ratio),
      defaulted("small", &Sample::small, [] { return std::uint8_t{7}; }),
      defaulted("tier", &Sample::tier, [] { return Tier::t1; }));
};

namespace {

// Dereferences without checking, so it is only for texts that are known to parse.
Value j(const char* text) { return *parse(text); }

// Reduces a read to "ok" or its error message, so each table row compares one string.
std::string read_error(const char* text) {
  auto r = read_record<Sample>(j(text));
  return r ? std::string("ok") : r.error().message;
}

// In array form the table shows that missing defaulted fields fill in, while a missing required or
// optional field reports its own index as the length. [] gives 0 (name); ["a"] gives 1 (label is
// optional, not defaulted); ["a",null] gives 5, since inner, flag and tags fill in and ratio at
// index 5 is required. Nine or more elements are read first and only then refused as too many.
TEST(RecordRead, ErrorsAndTheirPrecedence) {
  struct Case {
    const char* json;
    const char* expected;
  } cases[] = {
      {"3", "invalid type: integer `3`, expected struct Sample"},
      {"\"x\"", "invalid type: string \"x\", expected struct Sample"},
      {"null", "invalid type: null, expected struct Sample"},
      {"{}", "missing field `name`"},
      {R"({"name":"a"})", "missing field `ratio`"},
      {R"({"name":"a","ratio":1,"flag":null})", "invalid type: null, expected a boolean"},
      {R"({"name":"a","ratio":1,"tags":null})", "invalid type: null, expected a sequence"},
      {R"({"name":"a","ratio":1,"tags":["x",2]})", "invalid type: integer `2`, expected a string"},
      {R"({"name":"a","ratio":"1"})", "invalid type: string \"1\", expected f64"},
      {R"({"name":"a","ratio":1,"small":256})", "invalid value: integer `256`, expected u8"},
      {R"({"name":"a","ratio":1,"small":-1})", "invalid value: integer `-1`, expected u8"},
      {R"({"name":"a","ratio":1,"small":8.0})", "invalid type: floating point `8.0`, expected u8"},
      // nested errors pass through unchanged
      {R"({"name":"a","ratio":1,"inner":{"n":-1}})", "invalid value: integer `-1`, expected u32"},
      {R"({"name":"a","ratio":1,"inner":{}})", "missing field `n`"},
      // keys are taken in ascending order, so "flag" fails before the missing "name" is noticed
      {R"({"flag":1})", "invalid type: integer `1`, expected a boolean"},
      // enumerations
      {R"({"name":"a","ratio":1,"tier":"t2"})", "unknown variant `t2`, expected one of `T0`, `T1`, `T2`"},
      {R"({"name":"a","ratio":1,"tier":{"T2":1}})", "invalid type: integer `1`, expected unit"},
      {R"({"name":"a","ratio":1,"tier":{}})", "invalid value: map, expected map with a single key"},
      {R"({"name":"a","ratio":1,"tier":{"T1":null,"T2":null}})", "invalid value: map, expected map with a single key"},
      {R"({"name":"a","ratio":1,"tier":4})", "invalid type: integer `4`, expected string or map"},
      {R"({"name":"a","ratio":1,"tier":{"T9":null}})", "unknown variant `T9`, expected one of `T0`, `T1`, `T2`"},
      // array form: defaults fill in, others give the position
      {R"([])", "invalid length 0, expected struct Sample with 8 elements"},
      {R"(["a"])", "invalid length 1, expected struct Sample with 8 elements"},
      {R"(["a",null])", "invalid length 5, expected struct Sample with 8 elements"},
      {R"(["a",null,null,true,[],1,1,"T0",9])", "invalid length 9, expected fewer elements in array"},
      {R"(["a",null,null,true,[],1,1,"T0",9,9])", "invalid length 10, expected fewer elements in array"},
      // the record is read before the length is checked
      {R"(["a",null,null,true,[],1,1,"bad",9])", "unknown variant `bad`, expected one of `T0`, `T1`, `T2`"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_error(c.json), c.expected) << c.json;
  }
}

// The unknown key is skipped along with its nested value. Absent fields take the lambdas'
// defaults. The six-element array form stops after ratio, and the last two fields default to give
// the same record.
TEST(RecordRead, DefaultsOptionalsAndUnknownKeys) {
  auto r = read_record<Sample>(j(R"({"ratio":16,"name":"a","unknown":{"deep":[1,2]}})"));
  ASSERT_TRUE(r.ok()) << r.error().message;
  Sample expected{
      .name = "a", .label = {}, .inner = {}, .flag = true, .tags = {}, .ratio = 16.0, .small = 7, .tier = Tier::t1};
  EXPECT_EQ(*r, expected);

  auto from_array = read_record<Sample>(j(R"(["a",null,null,true,[],16])"));
  ASSERT_TRUE(from_array.ok()) << from_array.error().message;
  EXPECT_EQ(*from_array, expected);

  // An enumeration may also be written as a one-key map whose value is null.
  auto tier_map = read_record<Sample>(j(R"({"name":"a","ratio":1,"tier":{"T2":null}})"));
  ASSERT_TRUE(tier_map.ok());
  EXPECT_EQ(tier_map->tier, Tier::t2);
}

// to_json_text follows declaration order. to_json_value builds a Value, whose to_text sorts keys
// by byte. Absent inner is omitted and absent label is written null.
TEST(RecordWrite, TextInDeclarationOrderValueInByteOrder) {
  Sample s{
      .name = "n", .label = {}, .inner = {}, .flag = false, .tags = {"x"}, .ratio = 16.0, .small = 3, .tier = Tier::t2};
  EXPECT_EQ(to_json_text(s),
            R"({"name":"n","label":null,"flag":false,"tags":["x"],"ratio":16.0,"small":3,"tier":"T2"})");
  EXPECT_EQ(to_text(to_json_value(s)),
            R"({"flag":false,"label":null,"name":"n","ratio":16.0,"small":3,"tags":["x"],"tier":"T2"})");

  // With inner and label set, both appear in the text, and the value reads back equal to s.
  s.inner = Inner{4};
  s.label = "l";
  EXPECT_EQ(to_json_text(s),
            R"({"name":"n","label":"l","inner":{"n":4},"flag":false,"tags":["x"],"ratio":16.0,"small":3,"tier":"T2"})");
  auto back = read_record<Sample>(to_json_value(s));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, s);
}

// NaN is written as null, and null is not accepted for the required f64. The round trip therefore
// fails rather than yielding a different number.
TEST(RecordWrite, NonFiniteFloatWritesNullAndDoesNotReadBack) {
  Sample s{};
  s.name = "n";
  s.ratio = std::nan("");
  EXPECT_NE(to_json_text(s).find(R"("ratio":null)"), std::string::npos);
  auto back = read_record<Sample>(*parse(to_json_text(s)));
  ASSERT_FALSE(back.ok());
  EXPECT_EQ(back.error().message, "invalid type: null, expected f64");
}

// Gives the declaration position. A name matching no field, including a case mismatch like "Name",
// gives 8, the field count.
TEST(RecordRead, FieldIndex) {
  EXPECT_EQ(field_index<Sample>("name"), 0u);
  EXPECT_EQ(field_index<Sample>("tier"), 7u);
  EXPECT_EQ(field_index<Sample>("Name"), 8u);
}

}  // namespace
}  // namespace tf::json
