#pragma once
// The node's cryptographic operations: X25519 box keys, Ed25519 signing keys, the sealed box
// (byte for byte the libsodium sealed-box layout), heartbeat signatures and base64 text.
// Every operation is a pure function of its arguments apart from the random source, and tests
// the length of each key it is given before doing any work.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tf/result.hpp"

namespace nightweave_core::crypto {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

inline constexpr std::size_t key_size = 32;
inline constexpr std::size_t signature_size = 64;
inline constexpr std::size_t seal_overhead = 48;  // ephemeral public key (32) + tag (16)

enum class CryptoError { SealFailed, UnsealFailed, InvalidKeyLength };

// "seal failed", "unseal failed", "invalid key length".
std::string_view display_text(CryptoError e);

// An Ed25519 key expanded from its 32-byte seed, together with its public key. The secret part
// is wiped when the value is destroyed.
class SigningKey {
 public:
  static tf::Result<SigningKey, CryptoError> from_seed(ByteView seed);

  SigningKey(const SigningKey& other);
  SigningKey& operator=(const SigningKey& other);
  SigningKey(SigningKey&& other) noexcept;
  SigningKey& operator=(SigningKey&& other) noexcept;
  ~SigningKey();

  const std::array<std::uint8_t, key_size>& public_key() const { return public_; }
  // Pure Ed25519 (no pre-hash, no context); 64 bytes R || S.
  Bytes sign(ByteView message) const;

 private:
  SigningKey() = default;
  std::array<std::uint8_t, 64> secret_{};  // seed || public key, the signing primitive's form
  std::array<std::uint8_t, key_size> public_{};
};

// A freshly drawn pair of 32-byte vectors: the secret exactly as drawn and its public key.
struct KeyPair {
  Bytes secret;
  Bytes public_key;
};

// X25519: 32 random bytes (stored unclamped) and their public key u = scalar * 9.
KeyPair generate_box_pair();
// Ed25519: a 32-byte random seed and its public key.
KeyPair generate_sign_pair();

// X25519 public key of a secret (clamped at use), or InvalidKeyLength.
tf::Result<Bytes, CryptoError> box_public_key(ByteView secret);
// Ed25519 public key of a 32-byte seed, or InvalidKeyLength.
tf::Result<Bytes, CryptoError> sign_public_key(ByteView seed);

// Seals plaintext to the recipient's X25519 public key: epk (32) || tag (16) || ciphertext.
// Returns the sealed bytes and a 32-byte copy of the recipient key.
tf::Result<std::pair<Bytes, Bytes>, CryptoError> seal(ByteView plaintext, ByteView recipient_public);
// Whether a box can be sealed to this X25519 public key: 32 bytes and not a point of small
// order (whose shared secret is zero). Exactly when seal() to it succeeds, at a third of its cost.
bool can_seal_to(ByteView recipient_public);
// Opens a sealed box with the own X25519 secret; every opening failure is UnsealFailed.
tf::Result<Bytes, CryptoError> unseal(ByteView sealed, ByteView own_secret);
// The same with the own public key already known (it must be the secret's), saving its derivation.
tf::Result<Bytes, CryptoError> unseal(ByteView sealed, ByteView own_secret, ByteView own_public);

// RFC 4648 base64, standard alphabet with padding, no line breaks.
std::string b64_encode(ByteView bytes);

// Signs the text a ":" b ":" c with the Ed25519 seed; 64 signature bytes.
tf::Result<Bytes, CryptoError> sign_node_heartbeat(std::string_view node_id, std::string_view timestamp,
                                                   std::string_view state, ByteView seed);
tf::Result<Bytes, CryptoError> sign_node_claim(std::string_view node_id, std::string_view timestamp,
                                               std::string_view state, ByteView seed);

}  // namespace nightweave_core::crypto
