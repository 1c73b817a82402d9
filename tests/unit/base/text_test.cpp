#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tf/text.hpp"

namespace tf {
namespace {

TEST(Utf8Scan, DecodesEachCharacterOrOneMaximalInvalidSubpart) {
  struct Case {
    std::string text;
    char32_t code_point;
    std::size_t length;
    bool valid;
  };
  const Case cases[] = {
      {"a", U'a', 1, true},
      {"\xC3\xA9x", 0xE9, 2, true},
      {"\xE2\x82\xAC", 0x20AC, 3, true},
      {"\xF0\x9F\x98\x80", 0x1F600, 4, true},
      {"\xF4\x8F\xBF\xBF", 0x10FFFF, 4, true},
      {"\xC3", kReplacementCharacter, 1, false},              // cut short
      {"\xF0\x9F\x98", kReplacementCharacter, 3, false},      // cut short after three
      {"\xC0\xAF", kReplacementCharacter, 1, false},          // overlong lead
      {"\xE0\x80\x80", kReplacementCharacter, 1, false},      // overlong three-byte form
      {"\xED\xA0\x80", kReplacementCharacter, 1, false},      // surrogate
      {"\xF4\x90\x80\x80", kReplacementCharacter, 1, false},  // above U+10FFFF
      {"\x80", kReplacementCharacter, 1, false},              // lone continuation byte
      {"\xE2\x82(", kReplacementCharacter, 2, false},         // interrupted
  };
  for (const Case& c : cases) {
    const Utf8Char got = utf8_char_at(c.text, 0);
    EXPECT_EQ(got.code_point, c.code_point) << c.text;
    EXPECT_EQ(got.length, c.length) << c.text;
    EXPECT_EQ(got.valid, c.valid) << c.text;
  }
}

TEST(WhiteSpace, TrimsUnicodeWhiteSpaceAtBothEnds) {
  struct Case {
    std::string text, trimmed, start_trimmed, end_trimmed;
  };
  const Case cases[] = {
      {" \t 8 GB\r\n", "8 GB", "8 GB\r\n", " \t 8 GB"},
      {"\xC2\xA0"
       "16\xE3\x80\x80",
       "16", "16\xE3\x80\x80",
       "\xC2\xA0"
       "16"},  // no-break, ideographic
      {"\x0B\x0C\xC2\x85x\xE1\x9A\x80", "x", "x\xE1\x9A\x80", "\x0B\x0C\xC2\x85x"},
      {"\xE2\x80\x80\xE2\x80\x8A\xE2\x80\xA8\xE2\x80\xA9\xE2\x80\xAF\xE2\x81\x9F", "", "", ""},
      {"", "", "", ""},
      {"a b", "a b", "a b", "a b"},
      // Not white space: zero-width space, byte-order mark, a cut-off no-break space.
      {"\xE2\x80\x8Bx\xEF\xBB\xBF", "\xE2\x80\x8Bx\xEF\xBB\xBF", "\xE2\x80\x8Bx\xEF\xBB\xBF",
       "\xE2\x80\x8Bx\xEF\xBB\xBF"},
      {"x \xC2", "x \xC2", "x \xC2", "x \xC2"},
      // The bytes of a no-break space that end an invalid sequence are not a space of their own.
      {"x\xE3\xC2\xA0", "x\xE3", "x\xE3\xC2\xA0", "x\xE3"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(trim_white_space(c.text), c.trimmed) << c.text;
    EXPECT_EQ(trim_start_white_space(c.text), c.start_trimmed) << c.text;
    EXPECT_EQ(trim_end_white_space(c.text), c.end_trimmed) << c.text;
  }
}

TEST(WhiteSpace, SplitsIntoRunsBetweenWhiteSpace) {
  using Words = std::vector<std::string_view>;
  EXPECT_EQ(split_white_space("  /dev/sda1\t 100\xE2\x80\x83"
                              "50  "),
            (Words{"/dev/sda1", "100", "50"}));
  EXPECT_EQ(split_white_space("one\ntwo\xC2\xA0three"), (Words{"one", "two", "three"}));
  EXPECT_EQ(split_white_space(" \t\xE3\x80\x80 "), Words{});
  EXPECT_EQ(split_white_space(""), Words{});
  EXPECT_EQ(split_white_space("\xFF a\xE2\x80"), (Words{"\xFF", "a\xE2\x80"}));
  EXPECT_EQ(white_space_length("\xE3\x80\x80x"), 3u);
  EXPECT_EQ(white_space_length("x "), 0u);
}

TEST(AsciiLower, LowerCasesOnlyAsciiLetters) {
  EXPECT_EQ(ascii_lower("Qwen2.5:1.5B GeForce"), "qwen2.5:1.5b geforce");
  // Non-ASCII letters and invalid bytes stay as they are, the Kelvin sign included.
  EXPECT_EQ(ascii_lower("\xC3\x84X\xE2\x84\xAA\xFF"), "\xC3\x84x\xE2\x84\xAA\xFF");
  EXPECT_EQ(ascii_lower(""), "");
}

}  // namespace
}  // namespace tf
