/*
 * Creates a node's box and signing key pairs, and rebuilds the signing key from the stored seed
 * each time it is requested.
 */
#include "nightweave_core/crypto/node_keys.hpp"

namespace nightweave_core::crypto {

NodeKeys NodeKeys::generate() {
  KeyPair box = generate_box_pair();
  KeyPair sign = generate_sign_pair();
  return NodeKeys{std::move(box.secret), std::move(box.public_key), std::move(sign.secret), std::move(sign.public_key)};
}

tf::Result<SigningKey, CryptoError> NodeKeys::signing_key() const { return SigningKey::from_seed(sign_private); }

}  // namespace nightweave_core::crypto
