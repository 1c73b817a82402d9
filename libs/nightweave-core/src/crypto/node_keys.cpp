/*
 * Reads a key from JSON as a byte array and accepts it only when its length is exactly kKeyBytes.
 */
#include "nightweave_core/crypto/node_keys.hpp"

namespace nightweave_core::crypto {

tf::json::ReadResult<KeyBytesCodec::Bytes> KeyBytesCodec::read(const tf::json::Value& v) {
  auto bytes = tf::json::Codec<Bytes>::read(v);
  // Decode errors pass through unchanged.
  if (!bytes) return bytes;
  if (bytes->size() != kKeyBytes) {
    return tf::err(tf::json::invalid_length(bytes->size(), "an array of length 32"));
  }
  return bytes;
}

}  // namespace nightweave_core::crypto
