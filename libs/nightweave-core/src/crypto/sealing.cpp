/*
 * Wraps libsodium for the node's keys: X25519 box key pairs, Ed25519 signing keys built from
 * seeds, anonymous sealed boxes, and signatures over heartbeat text. Functions that create keys,
 * seal or unseal first run ensure_sodium, which initialises the library once per process and
 * aborts if that fails. Wiped zeroes secret material held in local arrays when the scope ends, and
 * SigningKey zeroes its own secret on destruction and after being moved from. Failures are
 * reported as CryptoError values, and display_text gives their message.
 */
#include "nightweave_core/crypto/sealing.hpp"

#include <sodium.h>

#include <cstdlib>
#include <mutex>

#include "tf/encoding.hpp"

namespace nightweave_core::crypto {
namespace {

// call_once makes concurrent first callers wait for a single sodium_init; later calls return at
// once.
void ensure_sodium() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Without a working library and random source no key can be made safely.
    if (sodium_init() < 0) std::abort();
  });
}

// Wipes a secret buffer when it goes out of scope.
template <class Buffer>
class Wiped {
 public:
  // Wiped holds only a reference, so the buffer must be declared before it; it is then destroyed
  // after the wipe has run.
  explicit Wiped(Buffer& buffer) : buffer_(buffer) {}
  Wiped(const Wiped&) = delete;
  Wiped& operator=(const Wiped&) = delete;
  ~Wiped() { sodium_memzero(buffer_.data(), buffer_.size()); }

 private:
  Buffer& buffer_;
};

}  // namespace

std::string_view display_text(CryptoError e) {
  switch (e) {
    case CryptoError::SealFailed: return "seal failed";
    case CryptoError::UnsealFailed: return "unseal failed";
    case CryptoError::InvalidKeyLength: return "invalid key length";
  }
  // Reached only for a value outside the listed enumerators, such as one cast from an integer; it
  // reuses the key-length text.
  return "invalid key length";
}

// ---- signing key ---------------------------------------------------------------------------

tf::Result<SigningKey, CryptoError> SigningKey::from_seed(ByteView seed) {
  // The length is checked before the library is touched, so crypto_sign_seed_keypair, which reads
  // a fixed number of bytes, never sees a seed of the wrong size.
  if (seed.size() != key_size) return tf::err(CryptoError::InvalidKeyLength);
  ensure_sodium();
  SigningKey key;
  // The seed is copied into a local array that Wiped zeroes on return, so this function's copy
  // does not linger on the stack.
  std::array<std::uint8_t, key_size> seed_copy{};
  Wiped wipe_seed(seed_copy);
  std::copy(seed.begin(), seed.end(), seed_copy.begin());
  crypto_sign_seed_keypair(key.public_.data(), key.secret_.data(), seed_copy.data());
  return key;
}

// Copies duplicate the secret, and each copy zeroes its own buffer when destroyed.
SigningKey::SigningKey(const SigningKey& other) : secret_(other.secret_), public_(other.public_) {}

SigningKey& SigningKey::operator=(const SigningKey& other) {
  secret_ = other.secret_;
  public_ = other.public_;
  return *this;
}

// A move copies both arrays and then zeroes the source's secret while leaving its public key
// intact, so a moved-from key no longer holds the secret.
SigningKey::SigningKey(SigningKey&& other) noexcept : secret_(other.secret_), public_(other.public_) {
  sodium_memzero(other.secret_.data(), other.secret_.size());
}

SigningKey& SigningKey::operator=(SigningKey&& other) noexcept {
  // The self-move check keeps the wipe from erasing this object's own secret.
  if (this != &other) {
    secret_ = other.secret_;
    public_ = other.public_;
    sodium_memzero(other.secret_.data(), other.secret_.size());
  }
  return *this;
}

SigningKey::~SigningKey() { sodium_memzero(secret_.data(), secret_.size()); }

Bytes SigningKey::sign(ByteView message) const {
  Bytes signature(signature_size);
  // The signature size is fixed at signature_size, so the length out-parameter is passed as
  // nullptr.
  if (crypto_sign_detached(signature.data(), nullptr, message.data(), message.size(), secret_.data()) != 0) {
    // Cannot happen for a well-formed key; there is no error case to report it with.
    std::abort();
  }
  return signature;
}

// ---- key generation --------------------------------------------------------------------------

KeyPair generate_box_pair() {
  ensure_sodium();
  // The scalar is clamped inside the library's scalar multiplication, so any random bytes of
  // key_size length work as a box secret.
  KeyPair pair{Bytes(key_size), Bytes(key_size)};
  randombytes_buf(pair.secret.data(), key_size);
  crypto_scalarmult_base(pair.public_key.data(), pair.secret.data());
  return pair;
}

KeyPair generate_sign_pair() {
  ensure_sodium();
  // The stored secret here is the seed, not the expanded signing key. The expanded key is needed
  // only to derive the public key and is wiped on return; SigningKey::from_seed rebuilds it when
  // needed.
  KeyPair pair{Bytes(key_size, 0), Bytes(key_size)};
  randombytes_buf(pair.secret.data(), key_size);
  std::array<std::uint8_t, 64> expanded{};
  Wiped wipe(expanded);
  crypto_sign_seed_keypair(pair.public_key.data(), expanded.data(), pair.secret.data());
  return pair;
}

// Recomputes the box public key from a stored secret, giving the same result generate_box_pair
// produced.
tf::Result<Bytes, CryptoError> box_public_key(ByteView secret) {
  if (secret.size() != key_size) return tf::err(CryptoError::InvalidKeyLength);
  ensure_sodium();
  Bytes pk(key_size);
  crypto_scalarmult_base(pk.data(), secret.data());
  return pk;
}

tf::Result<Bytes, CryptoError> sign_public_key(ByteView seed) {
  auto key = SigningKey::from_seed(seed);
  if (!key) return tf::err(key.error());
  const auto& pk = key->public_key();
  return Bytes(pk.begin(), pk.end());
}

// ---- sealed box ------------------------------------------------------------------------------

tf::Result<std::pair<Bytes, Bytes>, CryptoError> seal(ByteView plaintext, ByteView recipient_public) {
  if (recipient_public.size() != key_size) return tf::err(CryptoError::InvalidKeyLength);
  ensure_sodium();
  // One buffer at its final size; the library draws the ephemeral key, derives the nonce with
  // BLAKE2b-24 over epk || pk and wipes its secrets before returning.
  Bytes sealed(plaintext.size() + seal_overhead);
  if (crypto_box_seal(sealed.data(), plaintext.data(), plaintext.size(), recipient_public.data()) != 0) {
    return tf::err(CryptoError::SealFailed);
  }
  // The second element is a copy of the recipient key the box was sealed to.
  return std::pair{std::move(sealed), Bytes(recipient_public.begin(), recipient_public.end())};
}

bool can_seal_to(ByteView recipient_public) {
  if (recipient_public.size() != key_size) return false;
  ensure_sodium();
  // Sealing fails in its one scalar multiplication with the recipient's key, and for the same
  // keys whatever the (clamped) scalar: a small-order point gives zero for every multiple of 8.
  // So one multiplication by a fixed scalar answers it, without the ephemeral key and the box.
  std::array<std::uint8_t, key_size> scalar{};
  scalar[0] = 9;
  std::array<std::uint8_t, key_size> shared{};
  const bool ok = crypto_scalarmult(shared.data(), scalar.data(), recipient_public.data()) == 0;
  sodium_memzero(shared.data(), shared.size());
  return ok;
}

tf::Result<Bytes, CryptoError> unseal(ByteView sealed, ByteView own_secret) {
  if (own_secret.size() != key_size) return tf::err(CryptoError::InvalidKeyLength);
  ensure_sodium();
  std::array<std::uint8_t, key_size> own_public{};
  // The public key is recomputed from the secret because opening a sealed box needs both keys.
  crypto_scalarmult_base(own_public.data(), own_secret.data());
  return unseal(sealed, own_secret, own_public);
}

tf::Result<Bytes, CryptoError> unseal(ByteView sealed, ByteView own_secret, ByteView own_public) {
  if (own_secret.size() != key_size || own_public.size() != key_size) return tf::err(CryptoError::InvalidKeyLength);
  ensure_sodium();
  // Checked before the subtraction below, which would otherwise wrap around. For example, a
  // 10-byte plaintext seals to 10 + seal_overhead bytes and opens back to 10.
  if (sealed.size() < seal_overhead) return tf::err(CryptoError::UnsealFailed);
  Bytes plaintext(sealed.size() - seal_overhead);
  // Opening fails for the wrong key pair or any altered byte, because the box carries an
  // authentication tag.
  if (crypto_box_seal_open(plaintext.data(), sealed.data(), sealed.size(), own_public.data(), own_secret.data()) != 0) {
    return tf::err(CryptoError::UnsealFailed);
  }
  return plaintext;
}

// ---- text and heartbeat signatures ------------------------------------------------------------

std::string b64_encode(ByteView bytes) { return tf::base64_encode(bytes); }

tf::Result<Bytes, CryptoError> sign_node_heartbeat(std::string_view node_id, std::string_view timestamp,
                                                   std::string_view state, ByteView seed) {
  std::string message;
  // The +2 covers the two ':' separators. For example, node "n1", timestamp "t5" and state "idle"
  // sign the text n1:t5:idle.
  message.reserve(node_id.size() + timestamp.size() + state.size() + 2);
  message.append(node_id).append(":").append(timestamp).append(":").append(state);
  auto key = SigningKey::from_seed(seed);
  if (!key) return tf::err(key.error());
  return key->sign(tf::as_bytes(message));
}

tf::Result<Bytes, CryptoError> sign_node_claim(std::string_view node_id, std::string_view timestamp,
                                               std::string_view state, ByteView seed) {
  // A claim uses the same message layout and key as a heartbeat, so its signature equals the
  // heartbeat signature for identical fields.
  return sign_node_heartbeat(node_id, timestamp, state, seed);
}

}  // namespace nightweave_core::crypto
