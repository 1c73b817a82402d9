// JSON text read in text order with repeated keys kept, and records read directly from text.
#include <gtest/gtest.h>

#include "tf/json_map.hpp"
#include "tf/json_text.hpp"
#include "tf/record.hpp"

namespace tf::json {
namespace {

// A record with one required string and one map defaulted to empty, so that repeated keys can be
// tried both at the record's own level and inside a field's value.
struct Pair {
  std::string a;
  std::map<std::string, std::uint32_t> m;
  bool operator==(const Pair&) const = default;
};

}  // namespace

template <>
struct RecordTraits<Pair> {
  static constexpr std::string_view name = "Pair";
  // "a" must appear in the text; when "m" is absent, the lambda supplies an empty map.
  static constexpr auto fields =
      std::make_tuple(required("a", &Pair::a), defaulted("m", &Pair::m, [] { return std::map<std::string, std::uint32_t>{}; }));
};

namespace {

TEST(TextDocument, KeepsMembersInTextOrderWithRepeats) {
  // "z" appears three times with values of three types, and "q" repeats inside an object nested in
  // an array, so both the top level and a nested object are checked.
  auto doc = TextDocument::parse(R"({"z":1,"a":{"k":[1,{"q":2,"q":3}]},"z":"two","z":null})");
  ASSERT_TRUE(doc.ok());
  const auto* members = doc->members(doc->root());
  ASSERT_NE(members, nullptr);
  ASSERT_EQ(members->size(), 4u);
  EXPECT_EQ((*members)[0].key, "z");
  EXPECT_EQ(*(*members)[0].value, Value(1));
  EXPECT_EQ(*(*members)[2].value, Value("two"));
  EXPECT_TRUE((*members)[3].value->is_null());
  EXPECT_TRUE(doc->root()["z"].is_null());  // the tree keeps the last value, like an ordinary parse

  const Value& inner = doc->root()["a"]["k"][1];
  const auto* inner_members = doc->members(inner);
  ASSERT_NE(inner_members, nullptr);
  EXPECT_EQ(*(*inner_members)[0].value, Value(2));
  EXPECT_EQ(*(*inner_members)[1].value, Value(3));

  // An object that was not parsed into this document gets nullptr, so member lists exist only for
  // the document's own values.
  Value other = Value::object();
  EXPECT_EQ(doc->members(other), nullptr);
  EXPECT_EQ(doc->members(doc->root()["a"]["k"]), nullptr);  // not an object

  // Text cut off mid-object, a number too large for a double, and empty text all fail to parse.
  EXPECT_FALSE(TextDocument::parse("{\"a\":").ok());
  EXPECT_FALSE(TextDocument::parse("[1e400]").ok());
  EXPECT_FALSE(TextDocument::parse("").ok());
}

// Only a repeat of a declared key ("a") is refused; repeats of the unknown "b" and of "k" inside
// the map's value pass. The first problem met in text order is reported: a bad type on the first
// "a", or the -1 in "m", is reported before the later repeat of "a".
TEST(ReadFromText, RefusesRepeatedDeclaredKeysOnly) {
  struct Case {
    const char* text;
    const char* expected;
  } cases[] = {
      {R"({"a":"x"})", "ok"},
      {R"({"a":"x","a":"y"})", "duplicate field `a`"},
      {R"({"a":1,"a":"y"})", "invalid type: integer `1`, expected a string"},
      {R"({"b":1,"b":2,"a":"x"})", "ok"},
      {R"({"a":"x","m":{"k":1,"k":2}})", "ok"},
      {R"({"m":{"k":-1},"a":"x","a":"y"})", "invalid value: integer `-1`, expected u32"},
      {R"(["x",{},3])", "invalid length 3, expected fewer elements in array"},
      {R"({"a":"x")", "parse"},
  };
  for (const auto& c : cases) {
    auto r = read_record_from_text<Pair>(c.text);
    std::string got = r ? "ok" : r.error().message;
    // "parse" marks cases whose exact message is not fixed; the message only has to contain "parse
    // error".
    if (std::string(c.expected) == "parse") {
      EXPECT_FALSE(r.ok());
      EXPECT_NE(got.find("parse error"), std::string::npos) << got;
    } else {
      EXPECT_EQ(got, c.expected) << c.text;
    }
  }
  // Inside the map, the later "k" wins: the value is 2, not 1.
  auto r = read_record_from_text<Pair>(R"({"a":"x","m":{"k":1,"k":2}})");
  EXPECT_EQ(r->m.at("k"), 2u);
  // The ordinary reader of a parsed value is unchanged: one value per key.
  EXPECT_TRUE(read_record<Pair>(*parse(R"({"a":"x","a":"y"})")).ok());
}

}  // namespace
}  // namespace tf::json
