/*
 * Keeps secret bytes in a vector that is zeroed before its contents are dropped or replaced; a
 * moved-from object is left empty.
 */
#include "nightweave_core/crypto/secret_bytes.hpp"

#include <sodium.h>

namespace nightweave_core::crypto {

SecretBytes& SecretBytes::operator=(const SecretBytes& other) {
  if (this != &other) {
    // The old contents are zeroed before the copy overwrites them, so the previous secret does not
    // survive in released memory.
    wipe();
    bytes_ = other.bytes_;
  }
  return *this;
}

SecretBytes::SecretBytes(SecretBytes&& other) noexcept : bytes_(std::move(other.bytes_)) { other.bytes_.clear(); }

SecretBytes& SecretBytes::operator=(SecretBytes&& other) noexcept {
  if (this != &other) {
    wipe();
    bytes_ = std::move(other.bytes_);
    other.bytes_.clear();
  }
  return *this;
}

void SecretBytes::wipe() {
  if (!bytes_.empty()) sodium_memzero(bytes_.data(), bytes_.size());
  bytes_.clear();
}

}  // namespace nightweave_core::crypto
