#pragma once
// Hex and base64 texts (through libsodium), percent-encoding and UTF-8 repair.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tf {

using Bytes = std::vector<std::uint8_t>;

// Lower-case hexadecimal, two digits per byte, in order.
std::string bytes_to_hex(std::span<const std::uint8_t> bytes);
std::optional<Bytes> hex_to_bytes(std::string_view hex);

// Standard alphabet with padding.
std::string base64_encode(std::span<const std::uint8_t> bytes);
std::optional<Bytes> base64_decode(std::string_view text);

// URL-safe alphabet without padding.
std::string base64url_encode(std::span<const std::uint8_t> bytes);
std::optional<Bytes> base64url_decode(std::string_view text);

inline std::span<const std::uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Every byte except ASCII letters, digits and the bytes in `keep` as "%XX", upper-case hex digits.
// The default keeps the unreserved characters of a URI.
std::string percent_encode(std::string_view text, std::string_view keep = "-._~");
// "%XX" (hex digits of either case) becomes the byte; a "%" without two hex digits after it stays
// as it is, and so does "+".
std::string percent_decode(std::string_view text);

// Replaces every invalid UTF-8 sequence with U+FFFD (one per maximal invalid subpart).
std::string utf8_lossy(std::string_view text);
bool is_valid_utf8(std::string_view text);
// A path as text for messages and environment values: utf8_lossy of its bytes.
std::string path_text(const std::filesystem::path& path);

// The text in double quotes with quotes, backslashes and control characters escaped
// (\n, \r, \t, \0, others as \u{xx}): how diagnostics and error descriptions quote a text.
std::string debug_quoted(std::string_view text);

}  // namespace tf
