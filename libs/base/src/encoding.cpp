#include "tf/encoding.hpp"

#include <sodium.h>

namespace tf {
namespace {

std::string b64_encode(std::span<const std::uint8_t> bytes, int variant) {
  std::string out(sodium_base64_encoded_len(bytes.size(), variant), '\0');
  sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(), variant);
  out.resize(out.size() - 1);  // drop the terminating NUL
  return out;
}

std::optional<Bytes> b64_decode(std::string_view text, int variant) {
  Bytes out(text.size() / 4 * 3 + 3);
  size_t len = 0;
  const char* end = nullptr;
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, &end, variant) != 0 ||
      end != text.data() + text.size()) {
    return std::nullopt;
  }
  out.resize(len);
  return out;
}

}  // namespace

std::string bytes_to_hex(std::span<const std::uint8_t> bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 0xf]);
  }
  return out;
}

std::optional<Bytes> hex_to_bytes(std::string_view hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  if (hex.empty()) return Bytes{};
  Bytes out(hex.size() / 2);
  size_t len = 0;
  const char* end = nullptr;
  if (sodium_hex2bin(out.data(), out.size(), hex.data(), hex.size(), nullptr, &len, &end) != 0 ||
      end != hex.data() + hex.size() || len != out.size()) {
    return std::nullopt;
  }
  return out;
}

std::string base64_encode(std::span<const std::uint8_t> bytes) {
  return b64_encode(bytes, sodium_base64_VARIANT_ORIGINAL);
}
std::optional<Bytes> base64_decode(std::string_view text) {
  return b64_decode(text, sodium_base64_VARIANT_ORIGINAL);
}
std::string base64url_encode(std::span<const std::uint8_t> bytes) {
  return b64_encode(bytes, sodium_base64_VARIANT_URLSAFE_NO_PADDING);
}
std::optional<Bytes> base64url_decode(std::string_view text) {
  return b64_decode(text, sodium_base64_VARIANT_URLSAFE_NO_PADDING);
}

namespace {
// What a lead byte announces: the sequence length and the allowed range of the second byte
// (narrowed for overlong forms, surrogates and values above U+10FFFF); length 0 for a byte that
// cannot start a sequence.
struct Lead {
  size_t length;
  unsigned char lo;
  unsigned char hi;
};

Lead classify_lead(unsigned char c) {
  if (c < 0x80) return {1, 0x80, 0xbf};
  if (c >= 0xc2 && c <= 0xdf) return {2, 0x80, 0xbf};
  if (c >= 0xe0 && c <= 0xef) return {3, static_cast<unsigned char>(c == 0xe0 ? 0xa0 : 0x80),
                                      static_cast<unsigned char>(c == 0xed ? 0x9f : 0xbf)};
  if (c >= 0xf0 && c <= 0xf4) return {4, static_cast<unsigned char>(c == 0xf0 ? 0x90 : 0x80),
                                      static_cast<unsigned char>(c == 0xf4 ? 0x8f : 0xbf)};
  return {0, 0, 0};
}

// How many bytes from s[i] belong to the sequence that starts there, and whether it is complete.
struct Span {
  size_t length;
  bool valid;
};

Span scan_sequence(std::string_view s, size_t i) {
  auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const Lead lead = classify_lead(byte(i));
  if (lead.length == 1) return {1, true};
  if (lead.length == 0) return {1, false};
  size_t k = 1;
  if (i + k < s.size() && byte(i + k) >= lead.lo && byte(i + k) <= lead.hi) {
    ++k;
    while (k < lead.length && i + k < s.size() && (byte(i + k) & 0xc0) == 0x80) ++k;
  }
  // An invalid sequence is replaced as one maximal invalid subpart.
  return {k, k == lead.length};
}
}  // namespace

bool is_valid_utf8(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    const Span span = scan_sequence(text, i);
    if (!span.valid) return false;
    i += span.length;
  }
  return true;
}

std::string utf8_lossy(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const Span span = scan_sequence(text, i);
    if (span.valid) out.append(text.substr(i, span.length));
    else out.append("\xEF\xBF\xBD");
    i += span.length;
  }
  return out;
}

std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          static constexpr char digits[] = "0123456789abcdef";
          out += "\\u{";
          if (c >= 0x10) out.push_back(digits[c >> 4]);
          out.push_back(digits[c & 0xf]);
          out += '}';
        } else {
          out.push_back(ch);
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace tf
