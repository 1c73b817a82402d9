/*
 * SHA-256 through libsodium: one-shot digests of bytes or text, raw or as hex, and Sha256 for
 * input given in parts, updated any number of times, then finished.
 */
#include "tf/sha256.hpp"

#include "tf/encoding.hpp"

namespace tf {

Sha256Digest sha256(std::span<const std::uint8_t> bytes) {
  Sha256Digest out{};
  crypto_hash_sha256(out.data(), bytes.data(), bytes.size());
  return out;
}

Sha256Digest sha256(std::string_view text) { return sha256(as_bytes(text)); }

std::string sha256_hex(std::span<const std::uint8_t> bytes) { return bytes_to_hex(sha256(bytes)); }

std::string sha256_hex(std::string_view text) { return sha256_hex(as_bytes(text)); }

// The state is ready for update as soon as the object exists.
Sha256::Sha256() { crypto_hash_sha256_init(&state_); }

void Sha256::update(std::span<const std::uint8_t> bytes) {
  crypto_hash_sha256_update(&state_, bytes.data(), bytes.size());
}

Sha256Digest Sha256::finish() {
  Sha256Digest out{};
  crypto_hash_sha256_final(&state_, out.data());
  return out;
}

std::string Sha256::finish_hex() { return bytes_to_hex(finish()); }

}  // namespace tf
