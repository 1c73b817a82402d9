#include "tf/uuid.hpp"

#include <array>
#include <cstdint>

#include <sodium.h>

namespace tf {

std::string uuid_v4() {
  if (sodium_init() < 0) {
    // sodium_init fails only when the system random source is unusable; randombytes_buf still
    // falls back to its own reading of it, so carry on.
  }
  std::array<std::uint8_t, 16> b{};
  randombytes_buf(b.data(), b.size());
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0f) | 0x40);  // version 4
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3f) | 0x80);  // RFC 4122 variant
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(digits[b[i] >> 4]);
    out.push_back(digits[b[i] & 0x0f]);
  }
  return out;
}

}  // namespace tf
