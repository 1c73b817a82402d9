// Node cryptography: published known answers, the sealed box against the libsodium reference
// functions, and every failure with its text.
#include <sodium.h>

#include <gtest/gtest.h>

#include "nightweave_core/crypto/node_keys.hpp"
#include "nightweave_core/crypto/sealing.hpp"
#include "tf/encoding.hpp"

namespace nightweave_core::crypto {
namespace {

// Converts the tables' hex literals to bytes; the empty message of the first Ed25519 case goes
// through it too.
Bytes hex(std::string_view h) { return *tf::hex_to_bytes(h); }
std::string hex_of(ByteView b) { return tf::bytes_to_hex(b); }
// Copies the characters only, with no terminator, so "" gives an empty message.
Bytes text_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

class Sodium : public ::testing::Test {
 protected:
  // sodium_init runs once before the suite. It returns 0, or 1 if libsodium was already
  // initialised, and a negative value on failure, hence the check for at least zero.
  static void SetUpTestSuite() { ASSERT_GE(sodium_init(), 0); }
};

// RFC 7748 section 6.1: both parties' public keys come from their (unclamped) secrets.
TEST_F(Sodium, X25519PublicKeysMatchRfc7748) {
  struct Case {
    const char* secret;
    const char* public_key;
  } cases[] = {
      {"77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a",
       "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a"},
      {"5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb",
       "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f"},
  };
  for (const auto& c : cases) {
    // Each result is checked with ok() before it is dereferenced.
    auto pk = box_public_key(hex(c.secret));
    ASSERT_TRUE(pk.ok());
    EXPECT_EQ(hex_of(*pk), c.public_key);
  }
}

// RFC 8032 section 7.1, tests 1 to 3: public key from the seed and the pure Ed25519 signature.
TEST_F(Sodium, Ed25519MatchesRfc8032) {
  struct Case {
    const char* seed;
    const char* public_key;
    const char* message;
    const char* signature;
  } cases[] = {
      {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
       "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
       "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe2"
       "465"
       "5141438e7a100b"},
      {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
       "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
       "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302ae"
       "eb0"
       "0d291612bb0c00"},
      {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
       "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
       "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28"
       "dc0"
       "27beceea1ec40a"},
  };
  for (const auto& c : cases) {
    auto key = SigningKey::from_seed(hex(c.seed));
    ASSERT_TRUE(key.ok());
    EXPECT_EQ(hex_of(key->public_key()), c.public_key);
    // Ed25519 signing is deterministic, so the signature has to match the table byte for byte.
    EXPECT_EQ(hex_of(key->sign(hex(c.message))), c.signature);
    // The free function that derives the public key from the seed must agree with the one held by
    // the key object.
    auto pk = sign_public_key(hex(c.seed));
    ASSERT_TRUE(pk.ok());
    EXPECT_EQ(hex_of(*pk), c.public_key);
  }
}

TEST_F(Sodium, GeneratedPairsAreConsistent) {
  auto box = generate_box_pair();
  auto sign = generate_sign_pair();
  ASSERT_EQ(box.secret.size(), 32u);
  ASSERT_EQ(box.public_key.size(), 32u);
  ASSERT_EQ(sign.secret.size(), 32u);
  ASSERT_EQ(sign.public_key.size(), 32u);
  EXPECT_EQ(*box_public_key(box.secret), box.public_key);
  EXPECT_EQ(*sign_public_key(sign.secret), sign.public_key);
  // Two generated secrets differing shows each pair comes from fresh randomness.
  EXPECT_NE(generate_box_pair().secret, box.secret);
}

TEST_F(Sodium, NodeKeysGenerateAndDeriveTheirSigningKey) {
  NodeKeys keys = NodeKeys::generate();
  for (const auto* v : {&keys.box_private, &keys.box_public, &keys.sign_private, &keys.sign_public}) {
    EXPECT_EQ(v->size(), 32u);
  }
  EXPECT_EQ(*box_public_key(keys.box_private), keys.box_public);
  auto signing = keys.signing_key();
  ASSERT_TRUE(signing.ok());
  // public_key() is copied into Bytes so it can be compared with the stored field.
  EXPECT_EQ(Bytes(signing->public_key().begin(), signing->public_key().end()), keys.sign_public);

  // The stored public key is not consulted: a wrong or empty one still gives the seed's key.
  NodeKeys odd = keys;
  odd.sign_public.clear();
  EXPECT_EQ(odd.signing_key()->public_key(), signing->public_key());
  // With the seed cleared, the derivation fails on its length instead of falling back to the
  // stored public key.
  odd.sign_private.clear();
  ASSERT_FALSE(odd.signing_key().ok());
  EXPECT_EQ(display_text(odd.signing_key().error()), "invalid key length");
}

TEST_F(Sodium, SealedBoxesOpenBothWaysWithTheReferenceFunctions) {
  auto own = generate_box_pair();
  // The cases are an empty message, a one-byte message and a longer one.
  for (std::string_view text : {"", "x", "a job's sealed input, somewhat longer than one block of the stream"}) {
    Bytes m = text_bytes(text);
    auto sealed = seal(m, own.public_key);
    ASSERT_TRUE(sealed.ok());
    // Sealing adds crypto_box_SEALBYTES, which is 48 bytes: a 32-byte ephemeral public key and a
    // 16-byte tag. The message "x" therefore seals to 49 bytes. The second member of the result
    // echoes the recipient's key.
    EXPECT_EQ(sealed->first.size(), m.size() + 48);
    EXPECT_EQ(sealed->second, own.public_key);

    // ours -> reference open
    Bytes opened(m.size());
    // crypto_box_seal_open returns 0 only when the box authenticates, and it writes exactly
    // m.size() bytes into opened.
    EXPECT_EQ(crypto_box_seal_open(opened.data(), sealed->first.data(), sealed->first.size(), own.public_key.data(),
                                   own.secret.data()),
              0);
    EXPECT_EQ(opened, m);
    // reference seal -> ours
    Bytes ref(m.size() + crypto_box_SEALBYTES);
    // The reference seal needs room for the message plus the 48-byte overhead.
    ASSERT_EQ(crypto_box_seal(ref.data(), m.data(), m.size(), own.public_key.data()), 0);
    auto back = unseal(ref, own.secret);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, m);
  }
}

TEST_F(Sodium, TwoSealsOfOnePlaintextDifferAndBothOpen) {
  auto own = generate_box_pair();
  Bytes m = text_bytes("same text");
  auto a = seal(m, own.public_key);
  auto b = seal(m, own.public_key);
  ASSERT_TRUE(a.ok() && b.ok());
  // Each seal uses a new ephemeral key, so two seals of the same text differ and still both open.
  EXPECT_NE(a->first, b->first);
  EXPECT_EQ(*unseal(a->first, own.secret), m);
  EXPECT_EQ(*unseal(b->first, own.secret), m);
}

TEST_F(Sodium, UnsealFailuresAreAllTheSame) {
  auto own = generate_box_pair();
  auto other = generate_box_pair();
  Bytes m = text_bytes("payload");
  Bytes good = seal(m, own.public_key)->first;
  // The bad inputs are empty, 32, 33 and 47 bytes (all shorter than the 48-byte overhead) and the
  // good box cut by one byte; the loop then adds one low-bit flip at every position.
  std::vector<Bytes> bad = {Bytes(0), Bytes(32, 1), Bytes(33, 1), Bytes(47, 1), Bytes(good.begin(), good.end() - 1)};
  for (std::size_t i = 0; i < good.size(); ++i) {
    Bytes flipped = good;
    flipped[i] ^= 0x01;
    bad.push_back(flipped);
  }
  for (const auto& c : bad) {
    auto r = unseal(c, own.secret);
    ASSERT_FALSE(r.ok());
    // Every kind of bad input gives the same text, so a caller cannot tell which check failed.
    EXPECT_EQ(display_text(r.error()), "unseal failed");
  }
  auto wrong_key = unseal(good, other.secret);
  ASSERT_FALSE(wrong_key.ok());
  EXPECT_EQ(wrong_key.error(), CryptoError::UnsealFailed);
}

TEST_F(Sodium, WrongKeyLengthsFailBeforeAnyWork) {
  Bytes m = text_bytes("m");
  // The lengths sit on either side of the required 32 bytes, plus zero.
  for (std::size_t n : {0u, 31u, 33u}) {
    Bytes key(n, 7);
    auto s = seal(m, key);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(display_text(s.error()), "invalid key length");
    // 80 bytes is long enough to be a box, so this failure can only come from the key length.
    auto u = unseal(Bytes(80, 1), key);
    ASSERT_FALSE(u.ok());
    EXPECT_EQ(u.error(), CryptoError::InvalidKeyLength);
    EXPECT_EQ(SigningKey::from_seed(key).error(), CryptoError::InvalidKeyLength);
    EXPECT_EQ(sign_node_heartbeat("a", "b", "c", key).error(), CryptoError::InvalidKeyLength);
    EXPECT_EQ(box_public_key(key).error(), CryptoError::InvalidKeyLength);
  }
  // The display text of SealFailed is checked directly from the enum value.
  EXPECT_EQ(display_text(CryptoError::SealFailed), "seal failed");
}

TEST_F(Sodium, SealToALowOrderPointFails) {
  // The all-zero point gives an all-zero shared secret, which the encryption step refuses.
  auto s = seal(text_bytes("m"), Bytes(32, 0));
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(display_text(s.error()), "seal failed");
}

// The cheap check answers as sealing itself does, for generated keys, small-order points (with
// and without the ignored top bit) and wrong lengths.
TEST_F(Sodium, CanSealToAnswersAsSealingDoes) {
  // The comma expression sets the top bit of the last byte and then yields the changed copy.
  auto with_top = [](Bytes k) { return k.back() |= 0x80, k; };
  auto field = [](std::uint8_t low) {  // p - 1, p, p + 1: 0x7fff...ff with this low byte
    // X25519 keys are little-endian: byte 0 is the least significant and byte 31 the most.
    Bytes k(32, 0xff);
    k[0] = low;
    k[31] = 0x7f;
    return k;
  };
  // one encodes the point with value 1.
  Bytes one(32, 0);
  one[0] = 1;
  const std::vector<std::pair<Bytes, bool>> cases = {
      {generate_box_pair().public_key, true},
      {generate_box_pair().public_key, true},
      {Bytes(32, 0), false},
      {with_top(Bytes(32, 0)), false},
      {one, false},
      {field(0xec), false},
      {field(0xed), false},
      {field(0xee), false},
      {Bytes(31, 7), false},
      {Bytes(33, 7), false},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // The key bytes are not printed, so the index marks which row failed.
    SCOPED_TRACE(i);
    const auto& [key, usable] = cases[i];
    EXPECT_EQ(can_seal_to(key), usable);
    // Each key must give the same answer from the cheap check and from a real seal.
    EXPECT_EQ(seal(text_bytes("m"), key).ok(), usable);
  }
}

TEST_F(Sodium, UnsealWithTheOwnPublicKeyGivenOpensOnlyWithTheRightOne) {
  auto own = generate_box_pair();
  auto other = generate_box_pair();
  Bytes m = text_bytes("payload");
  Bytes sealed = seal(m, own.public_key)->first;
  auto opened = unseal(sealed, own.secret, own.public_key);
  ASSERT_TRUE(opened.ok());
  EXPECT_EQ(*opened, m);
  // Another public key changes the nonce the box was sealed under: it does not open.
  EXPECT_EQ(unseal(sealed, own.secret, other.public_key).error(), CryptoError::UnsealFailed);
  // A public key of the wrong length fails on its length before any attempt to open.
  EXPECT_EQ(unseal(sealed, own.secret, Bytes(31, 1)).error(), CryptoError::InvalidKeyLength);
}

TEST_F(Sodium, HeartbeatSignatureIsDeterministicAndVerifiesOverTheJoinedText) {
  auto pair = generate_sign_pair();
  auto a = sign_node_heartbeat("node:1", "2026-06-01T08:30:05.123Z", "draining", pair.secret);
  auto b = sign_node_heartbeat("node:1", "2026-06-01T08:30:05.123Z", "draining", pair.secret);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(a->size(), 64u);
  // The same inputs signed twice give identical 64-byte signatures.
  EXPECT_EQ(*a, *b);
  std::string joined = "node:1:2026-06-01T08:30:05.123Z:draining";  // colons inside texts stay as they are
  // libsodium's detached verify checks the signature against the texts joined with ":" under the
  // pair's public key.
  EXPECT_EQ(crypto_sign_verify_detached(a->data(), reinterpret_cast<const unsigned char*>(joined.data()), joined.size(),
                                        pair.public_key.data()),
            0);
  // The claim signer gives the same bytes as the heartbeat signer for the same three texts.
  EXPECT_EQ(*sign_node_claim("node:1", "2026-06-01T08:30:05.123Z", "draining", pair.secret), *a);
}

TEST_F(Sodium, Base64UsesTheStandardAlphabetWithPadding) {
  EXPECT_EQ(b64_encode(Bytes{}), "");
  EXPECT_EQ(b64_encode(text_bytes("f")), "Zg==");
  EXPECT_EQ(b64_encode(text_bytes("foob")), "Zm9vYg==");
  // The bytes 0xfb 0xff use both of the alphabet's last two characters, "+" and "/", and padding
  // fills the final group.
  EXPECT_EQ(b64_encode(Bytes{0xfb, 0xff}), "+/8=");
}

}  // namespace
}  // namespace nightweave_core::crypto
