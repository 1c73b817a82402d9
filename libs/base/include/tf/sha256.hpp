#pragma once
// SHA-256 digests, whole or fed in pieces, as bytes or as lower-case hex.
//
//   std::string id = tf::sha256_hex("llama3.2");  // 64 hex digits

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include <sodium.h>

namespace tf {

using Sha256Digest = std::array<std::uint8_t, crypto_hash_sha256_BYTES>;

Sha256Digest sha256(std::span<const std::uint8_t> bytes);
Sha256Digest sha256(std::string_view text);
// Two lower-case hex digits per byte of the digest.
std::string sha256_hex(std::span<const std::uint8_t> bytes);
std::string sha256_hex(std::string_view text);

// A digest of input that arrives in pieces (a file read in blocks).
class Sha256 {
 public:
  Sha256();
  void update(std::span<const std::uint8_t> bytes);
  Sha256Digest finish();
  std::string finish_hex();

 private:
  crypto_hash_sha256_state state_{};
};

}  // namespace tf
