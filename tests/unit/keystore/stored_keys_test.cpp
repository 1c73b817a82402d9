// The stored text of the node keys: its exact written form and what the reader accepts.
#include <gtest/gtest.h>

#include "nightweave_core/keystore/stored_keys.hpp"

namespace nightweave_core::keystore {
namespace {

// Fields are written compactly in declaration order (box_private, box_public, sign_private,
// sign_public), with each byte as a number; an empty vector is written as [].
TEST(StoredKeysText, IsCompactInDeclarationOrderAndReadsBack) {
  StoredKeys keys{{1, 2, 255}, {}, {0}, {9, 9}};
  std::string text = write_stored_keys_json(keys);
  EXPECT_EQ(text, R"({"box_private":[1,2,255],"box_public":[],"sign_private":[0],"sign_public":[9,9]})");
  EXPECT_EQ(read_stored_keys_json(text), keys);
}

// Accepted: any key order, extra keys even when nested, a four-array form, and surrounding
// whitespace. Refused: a missing field, values outside 0..255 or not integers, a string in place
// of an array, a repeated known key, three or five arrays, trailing text, null, empty text and
// non-JSON.
TEST(StoredKeysText, ReaderTable) {
  StoredKeys ones{{1}, {2}, {3}, {4}};
  struct Case {
    const char* text;
    bool reads;
  } cases[] = {
      {R"({"sign_public":[4],"sign_private":[3],"box_public":[2],"box_private":[1]})", true},
      {R"({"box_private":[1],"box_public":[2],"sign_private":[3],"sign_public":[4],"extra":{"a":[1,{"b":2}]}})", true},
      {R"([[1],[2],[3],[4]])", true},
      {" \t\r\n{\"box_private\":[1],\"box_public\":[2],\"sign_private\":[3],\"sign_public\":[4]}\n ", true},
      {R"({})", false},
      {R"({"box_private":[1],"box_public":[2],"sign_private":[3]})", false},
      {R"({"box_private":[1],"box_public":[2],"sign_private":[3],"sign_public":[256]})", false},
      {R"({"box_private":[1],"box_public":[2],"sign_private":[3],"sign_public":[-1]})", false},
      {R"({"box_private":[1],"box_public":[2],"sign_private":[3],"sign_public":[1.0]})", false},
      {R"({"box_private":[1],"box_public":[2],"sign_private":[3],"sign_public":"BA=="})", false},
      {R"({"box_private":[1],"box_private":[1],"box_public":[2],"sign_private":[3],"sign_public":[4]})", false},
      {R"([[1],[2],[3]])", false},
      {R"([[1],[2],[3],[4],[5]])", false},
      {R"({"box_private":[1],"box_public":[2],"sign_private":[3],"sign_public":[4]} x)", false},
      {R"(null)", false},
      {"", false},
      {"not json", false},
  };
  for (const auto& c : cases) {
    auto r = read_stored_keys_json(c.text);
    EXPECT_EQ(r.has_value(), c.reads) << c.text;
    // Values are compared only for rows that read; every such row carries the keys
    // {1},{2},{3},{4}.
    if (r && c.reads) {
      EXPECT_EQ(*r, ones) << c.text;
    }
  }
  // Nested beyond the one limit on outside JSON: refused, even under an ignored key.
  const std::string deep = R"({"box_private":[1],"box_public":[2],"sign_private":[3],"sign_public":[4],"extra":)" +
                           std::string(200, '[') + std::string(200, ']') + "}";
  EXPECT_FALSE(read_stored_keys_json(deep).has_value());
}

// A repeat of a known name inside an unknown value is not a duplicate; only top-level repeats of
// known keys are refused.
TEST(StoredKeysText, RepeatedKeyInsideAnUnknownValueIsFine) {
  auto r = read_stored_keys_json(
      R"({"x":{"box_private":0,"box_private":1},"box_private":[1],"box_public":[2],"sign_private":[3],"sign_public":[4]})");
  EXPECT_TRUE(r.has_value());
}

}  // namespace
}  // namespace nightweave_core::keystore
