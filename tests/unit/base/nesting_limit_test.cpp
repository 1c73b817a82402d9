// The one nesting limit on JSON read from outside the process, as the plain reader and the
// hand-driven readers apply it: counted on brackets outside strings only, refused before any value
// is built.
#include <gtest/gtest.h>

#include <string>

#include "tf/json.hpp"
#include "tf/json_strict.hpp"

namespace tf::json {
namespace {

// Alternates an array (even i) and an object with key "k" (odd i) around inner. The closing loop
// mirrors the same parity, so levels = 3 gives [{"k":[1]}].
std::string nested(std::size_t levels, std::string_view inner = "1") {
  std::string text;
  for (std::size_t i = 0; i < levels; ++i) text += i % 2 == 0 ? "[" : "{\"k\":";
  text += inner;
  for (std::size_t i = levels; i > 0; --i) text += (i - 1) % 2 == 0 ? "]" : "}";
  return text;
}

// Ten thousand two-deep siblings: many brackets in all, but the depth stays at 3. The limit
// measures depth, not the bracket count.
std::string siblings() {
  std::string text = "[";
  for (int i = 0; i < 10'000; ++i) text += i == 0 ? "[[]]" : ",[[]]";
  return text + "]";
}

TEST(NestingLimit, PlainReaderRefusesWhatTheStrictReaderRefuses) {
  // A string with 500 '[' then an escaped quote then 500 '{'. None of these may count, and the
  // escaped quote must not end the string early.
  const std::string brackets_in_strings = "\"" + std::string(500, '[') + "\\\"" + std::string(500, '{') + "\"";
  struct Case {
    const char* name;
    std::string text;
    bool within;
  } cases[] = {
      {"at the limit", nested(max_nesting_depth), true},
      {"one level more", nested(max_nesting_depth + 1), false},
      {"far deeper", nested(100'000), false},
      {"an endless run of brackets", std::string(1'000'000, '['), false},
      {"brackets inside strings, an escaped quote among them", nested(max_nesting_depth, brackets_in_strings), true},
      {"deep in a member after shallow ones", "{\"a\":[],\"b\":" + nested(max_nesting_depth) + "}", false},
      {"many shallow siblings", siblings(), true},
  };

  // Each case goes through nesting_within, parse and parse_strict. A refused text gives the same
  // nesting_error_text from both readers; an accepted one gives equal values. "deep in a member"
  // is refused because the enclosing object adds one level to a max_nesting_depth body.
  for (const auto& c : cases) {
    EXPECT_EQ(nesting_within(c.text), c.within) << c.name;
    auto plain = parse(c.text);
    auto strict = parse_strict(c.text);
    EXPECT_EQ(strict.ok(), c.within) << c.name;
    if (c.within) {
      ASSERT_TRUE(plain.ok()) << c.name << ": " << plain.error().message;
      EXPECT_EQ(*plain, *strict) << c.name;
    } else {
      ASSERT_FALSE(plain.ok()) << c.name;
      EXPECT_EQ(plain.error().message, nesting_error_text) << c.name;
      EXPECT_EQ(strict.error().message, nesting_error_text) << c.name;
    }
  }
  // The strict reader's default limit is the same constant, so the two readers cannot drift apart.
  EXPECT_EQ(default_max_depth, max_nesting_depth);
}

}  // namespace
}  // namespace tf::json
