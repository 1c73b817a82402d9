/*
 * Checks the tf encoding helpers against fixed expected outputs. It covers hex and base64 round
 * trips and their rejections, UTF-8 validation and lossy repair, percent encoding and decoding,
 * SHA-256 computed whole and in pieces, and millisecond RFC 3339 formatting.
 */
#include <gtest/gtest.h>

#include "tf/encoding.hpp"
#include "tf/sha256.hpp"
#include "tf/time.hpp"

namespace tf {
namespace {

TEST(Encoding, HexAndBase64RoundTrip) {
  const Bytes bytes = {0x00, 0xfb, 0xff, 0x10, 0x7e};
  EXPECT_EQ(bytes_to_hex(bytes), "00fbff107e");
  EXPECT_EQ(bytes_to_hex({}), "");
  EXPECT_EQ(hex_to_bytes("00fbff107e"), bytes);
  // An odd count of hex digits is rejected, as is any non-hex character.
  EXPECT_EQ(hex_to_bytes("0"), std::nullopt);
  EXPECT_EQ(hex_to_bytes("zz"), std::nullopt);
  EXPECT_EQ(base64_encode(bytes), "APv/EH4=");
  EXPECT_EQ(base64_decode("APv/EH4="), bytes);
  // The URL-safe form uses '_' for '/' and drops the '=' padding, and the standard decoder refuses
  // that unpadded text, as shown below.
  EXPECT_EQ(base64url_encode(bytes), "APv_EH4");
  EXPECT_EQ(base64url_decode("APv_EH4"), bytes);
  EXPECT_EQ(base64_decode("APv/EH4"), std::nullopt);
  EXPECT_EQ(base64_decode("AP!/EH4="), std::nullopt);
}

TEST(Encoding, Utf8Repair) {
  EXPECT_TRUE(is_valid_utf8("h\xC3\xA9"));
  EXPECT_FALSE(is_valid_utf8("\xC3"));
  // A truncated sequence becomes one U+FFFD, and the '(' after it is kept rather than swallowed.
  EXPECT_EQ(utf8_lossy("a\xC3(b"), "a\xEF\xBF\xBD(b");
  // A four-byte lead with only two continuation bytes yields a single replacement.
  EXPECT_EQ(utf8_lossy("\xF0\x9F\x98"), "\xEF\xBF\xBD");
  EXPECT_EQ(utf8_lossy("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // surrogates
}

TEST(Encoding, PercentEncodingAndDecoding) {
  EXPECT_EQ(percent_encode("a b/c~d-e_f.g*"), "a%20b%2Fc~d-e_f.g%2A");
  // The second argument replaces the default set of unescaped characters, so '/' passes through
  // here.
  EXPECT_EQ(percent_encode("/home/u/My App.app", "-._~/"), "/home/u/My%20App.app");
  EXPECT_EQ(percent_encode("\xC3\xA9"), "%C3%A9");
  EXPECT_EQ(percent_encode(std::string_view("\x00\xFF", 2)), "%00%FF");
  // Decoding accepts both lower- and upper-case hex digits.
  EXPECT_EQ(percent_decode("a%20b%2fc%2F"), "a b/c/");
  EXPECT_EQ(percent_decode("100%"), "100%");      // no digits after it
  EXPECT_EQ(percent_decode("%4"), "%4");          // one digit only
  EXPECT_EQ(percent_decode("%zz+%41"), "%zz+A");  // not hex; "+" stays
}

TEST(Encoding, Sha256WholeAndInPieces) {
  struct Case {
    std::string_view text;
    const char* hex;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sha256_hex(c.text), c.hex) << c.text;
    EXPECT_EQ(bytes_to_hex(sha256(as_bytes(c.text))), c.hex) << c.text;
    Sha256 fed;
    // Fed five bytes at a time, the empty text makes no update call, so finish alone must give the
    // empty digest.
    for (std::size_t i = 0; i < c.text.size(); i += 5) fed.update(as_bytes(c.text.substr(i, 5)));
    EXPECT_EQ(fed.finish_hex(), c.hex) << c.text;
  }
}

TEST(Time, Rfc3339WithMillisecondsAndZ) {
  using namespace std::chrono;
  // The 123 left over after whole seconds must appear as ".123" before the Z.
  auto t = system_clock::time_point{milliseconds{1780315200123}};
  EXPECT_EQ(rfc3339_utc_millis(t), "2026-06-01T12:00:00.123Z");
}

}  // namespace
}  // namespace tf
