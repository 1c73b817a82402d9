#include "tf/text.hpp"

namespace tf {
namespace {

// What a lead byte announces: the sequence length and the allowed range of the second byte
// (narrowed for overlong forms, surrogates and values above U+10FFFF); length 0 for a byte that
// cannot start a sequence.
struct Lead {
  std::size_t length;
  unsigned char lo;
  unsigned char hi;
  char32_t bits;  // the value bits of the lead byte
};

Lead classify_lead(unsigned char c) {
  if (c < 0x80) return {1, 0x80, 0xbf, c};
  if (c >= 0xc2 && c <= 0xdf) return {2, 0x80, 0xbf, static_cast<char32_t>(c & 0x1f)};
  if (c >= 0xe0 && c <= 0xef) {
    return {3, static_cast<unsigned char>(c == 0xe0 ? 0xa0 : 0x80), static_cast<unsigned char>(c == 0xed ? 0x9f : 0xbf),
            static_cast<char32_t>(c & 0x0f)};
  }
  if (c >= 0xf0 && c <= 0xf4) {
    return {4, static_cast<unsigned char>(c == 0xf0 ? 0x90 : 0x80), static_cast<unsigned char>(c == 0xf4 ? 0x8f : 0xbf),
            static_cast<char32_t>(c & 0x07)};
  }
  return {0, 0, 0, 0};
}

}  // namespace

Utf8Char utf8_char_at(std::string_view s, std::size_t i) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const Lead lead = classify_lead(byte(i));
  if (lead.length == 1) return {lead.bits, 1, true};
  if (lead.length == 0) return {kReplacementCharacter, 1, false};
  char32_t cp = lead.bits;
  std::size_t k = 1;
  if (i + k < s.size() && byte(i + k) >= lead.lo && byte(i + k) <= lead.hi) {
    cp = (cp << 6) | (byte(i + k) & 0x3f);
    ++k;
    while (k < lead.length && i + k < s.size() && (byte(i + k) & 0xc0) == 0x80) {
      cp = (cp << 6) | (byte(i + k) & 0x3f);
      ++k;
    }
  }
  if (k != lead.length) return {kReplacementCharacter, k, false};
  return {cp, k, true};
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f || c == 0x3000;
}

std::size_t white_space_length(std::string_view text) {
  if (text.empty()) return 0;
  const Utf8Char c = utf8_char_at(text, 0);
  return c.valid && is_white_space(c.code_point) ? c.length : 0;
}

std::string_view trim_start_white_space(std::string_view text) {
  while (std::size_t n = white_space_length(text)) text.remove_prefix(n);
  return text;
}

std::string_view trim_end_white_space(std::string_view text) {
  // The end of the last character that is not white space, found scanning forwards so that a
  // trailing byte is never read as part of a character it does not belong to.
  std::size_t end = 0;
  for (std::size_t i = 0; i < text.size();) {
    const Utf8Char c = utf8_char_at(text, i);
    i += c.length;
    if (!c.valid || !is_white_space(c.code_point)) end = i;
  }
  return text.substr(0, end);
}

std::string_view trim_white_space(std::string_view text) { return trim_end_white_space(trim_start_white_space(text)); }

std::vector<std::string_view> split_white_space(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t start = 0;
  bool in_word = false;
  for (std::size_t i = 0; i < text.size();) {
    const Utf8Char c = utf8_char_at(text, i);
    if (c.valid && is_white_space(c.code_point)) {
      if (in_word) words.push_back(text.substr(start, i - start));
      in_word = false;
    } else if (!in_word) {
      in_word = true;
      start = i;
    }
    i += c.length;
  }
  if (in_word) words.push_back(text.substr(start));
  return words;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace tf
