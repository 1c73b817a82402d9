#pragma once
// Scanning UTF-8 text one character at a time, and white space as Unicode defines it
// (the White_Space property: ASCII tab to carriage return and space, U+0085, U+00A0, U+1680,
// U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
//
//   tf::trim_white_space("\u00a0 16 GB\r\n")          -> "16 GB"
//   tf::split_white_space("a\tb\u3000c")               -> {"a", "b", "c"}
//   for (std::size_t i = 0; i < s.size();) { auto c = tf::utf8_char_at(s, i); ...; i += c.length; }

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tf {

// One character of a UTF-8 text. An invalid sequence is one maximal invalid subpart (as
// utf8_lossy replaces it): valid is false and code_point is U+FFFD.
struct Utf8Char {
  char32_t code_point;
  std::size_t length;  // bytes, at least 1
  bool valid;
};

inline constexpr char32_t kReplacementCharacter = 0xFFFD;

// The character that starts at byte i of text; i must be less than text.size().
Utf8Char utf8_char_at(std::string_view text, std::size_t i);

bool is_white_space(char32_t c);

// The length in bytes of the white-space character that starts text; 0 when it starts with
// anything else (or is empty).
std::size_t white_space_length(std::string_view text);

// Leading and trailing white space removed. Invalid bytes are never white space.
std::string_view trim_white_space(std::string_view text);
std::string_view trim_start_white_space(std::string_view text);
std::string_view trim_end_white_space(std::string_view text);

// The non-empty runs of characters between white space, in order.
std::vector<std::string_view> split_white_space(std::string_view text);

// "A" to "Z" lower-cased; every other byte as it is. Callers comparing with ASCII words say why
// that answers as full Unicode lower-casing would for their words.
std::string ascii_lower(std::string_view text);

}  // namespace tf
