#pragma once
// The node's two key pairs: X25519 for sealed boxes, Ed25519 for signing.
//
// JSON: an object of four arrays of byte values (decimal integers), never hex or base64. The
// record lives in memory and in replies only; the settings store never receives it.
//
// Reading accepts a key only when it holds exactly 32 bytes: a key of another length would
// reach the cryptography as it stands, so it is refused here, at the edge, with
// "invalid length {n}, expected an array of length 32".

#include <cstddef>
#include <cstdint>
#include <vector>

#include "nightweave_core/crypto/sealing.hpp"
#include "tf/record.hpp"

namespace nightweave_core::crypto {

inline constexpr std::size_t kKeyBytes = 32;

struct NodeKeys {
  std::vector<std::uint8_t> box_private;   // X25519 secret key
  std::vector<std::uint8_t> box_public;    // X25519 public key
  std::vector<std::uint8_t> sign_private;  // Ed25519 secret seed
  std::vector<std::uint8_t> sign_public;   // Ed25519 public key

  // A new key set from the system's random source: the box pair first, then the signing pair.
  static NodeKeys generate();
  // The Ed25519 signing key expanded from sign_private (InvalidKeyLength unless 32 bytes). Neither
  // sign_public nor the box keys are looked at.
  tf::Result<SigningKey, CryptoError> signing_key() const;

  bool operator==(const NodeKeys&) const = default;
};

// One key field: an array of byte values that must hold exactly 32 of them. Elements are read
// first (a value outside 0..255 is "invalid value: integer `256`, expected u8"), then the length.
struct KeyBytesCodec {
  using Bytes = std::vector<std::uint8_t>;
  static tf::json::ReadResult<Bytes> read(const tf::json::Value& v);
  static void write(tf::json::TextWriter& w, const Bytes& b) { tf::json::Codec<Bytes>::write(w, b); }
  static tf::json::Value to_value(const Bytes& b) { return tf::json::Codec<Bytes>::to_value(b); }
};

}  // namespace nightweave_core::crypto

template <>
struct tf::json::RecordTraits<nightweave_core::crypto::NodeKeys> {
  using K = nightweave_core::crypto::NodeKeys;
  using KC = nightweave_core::crypto::KeyBytesCodec;
  static constexpr std::string_view name = "NodeKeys";
  static constexpr auto fields = std::make_tuple(with_codec<KC>(required("box_private", &K::box_private)),
                                                 with_codec<KC>(required("box_public", &K::box_public)),
                                                 with_codec<KC>(required("sign_private", &K::sign_private)),
                                                 with_codec<KC>(required("sign_public", &K::sign_public)));
};
