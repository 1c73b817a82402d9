/*
 * Parses an unsigned 32-bit decimal, with one optional leading plus sign.
 */
#include "text.hpp"

namespace tarn_runtime_manager::text {

std::optional<std::uint32_t> parse_u32(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // Checked after each digit, so the 64-bit total never overflows; "4294967296" fails at its
    // last digit.
    if (value > 0xffffffffULL) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

}  // namespace tarn_runtime_manager::text
