/*
 * Checks HKDF-SHA256, HMAC-SHA256 and the constant-time comparison against published vectors and
 * at their limits. Inputs are built as byte vectors, and results are compared as lower-case
 * hexadecimal or directly as bytes. The caller's output buffer sets how many bytes HKDF derives,
 * so each test sizes it before the call.
 */
#include "net/hkdf.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/hex.h"
#include "net/test_bytes.h"

namespace vyr::net {
namespace {

using vyr::testing::from_hex;

// Gives n bytes that rise by one from first; counting(0xf0, 10) is f0 to f9. The longest run used,
// 80 bytes from 0xb0, ends exactly at 0xff.
std::vector<std::uint8_t> counting(std::uint8_t first, std::size_t n) {
  std::vector<std::uint8_t> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(first + i);
  return out;
}

// RFC 5869, appendix A, test cases 1 to 3 (SHA-256).
TEST(Hkdf, Rfc5869Vectors) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> ikm, salt, info;
    const char* okm;
  };
  const Case cases[] = {
      {"basic", std::vector<std::uint8_t>(22, 0x0b), counting(0x00, 13), counting(0xf0, 10),
       "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
      {"longer inputs", counting(0x00, 80), counting(0x60, 80), counting(0xb0, 80),
       "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c59045a99cac7827271cb41c6"
       "5e590e09da3275600c2f09b8367793a9aca3db71cc30c58179ec3e87c14c01d5c1f3434f1d87"},
      {"no salt, no info",
       std::vector<std::uint8_t>(22, 0x0b),
       {},
       {},
       "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<std::uint8_t> expected = from_hex(c.okm);
    std::vector<std::uint8_t> okm(expected.size());
    // The salt goes before the key material here, while the table lists the key material first.
    // The outputs are 42, 82 and 42 bytes, so each one needs more than one 32-byte block.
    hkdf_sha256(c.salt, c.ikm, c.info, okm);
    EXPECT_EQ(hex_lower(okm), c.okm);
  }
}

// HMAC pads a short key with zeros to its 64-byte block, so no salt and 32 zero bytes give the
// same key. Forty bytes of output reach into the second block.
TEST(Hkdf, EmptySaltIsThirtyTwoZeroBytes) {
  const std::vector<std::uint8_t> ikm{1, 2, 3};
  const std::vector<std::uint8_t> zeros(32, 0);
  std::vector<std::uint8_t> a(40), b(40);
  hkdf_sha256({}, ikm, {}, a);
  hkdf_sha256(zeros, ikm, {}, b);
  EXPECT_EQ(a, b);
}

TEST(Hkdf, RefusesMoreThan255Blocks) {
  // HKDF numbers its blocks in one byte, starting at 1, so 255 * 32 = 8160 bytes is the most it
  // can give; 8161 would need block 256.
  std::vector<std::uint8_t> out(255 * 32 + 1);
  EXPECT_THROW(hkdf_sha256({}, {}, {}, out), std::invalid_argument);
  out.resize(255 * 32);
  EXPECT_NO_THROW(hkdf_sha256({}, {}, {}, out));
}

// RFC 4231 test case 2: a key shorter than the block.
TEST(Hkdf, HmacInPartsMatchesRfc4231) {
  const std::string key = "Jefe";
  const Digest whole = hmac_sha256(as_bytes(key), as_bytes("what do ya want for nothing?"));
  const Digest parts =
      HmacSha256(as_bytes(key)).update("what do ya ").update("want for nothing?").finish();
  EXPECT_EQ(hex_lower(whole), "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  EXPECT_EQ(whole, parts);
}

TEST(Hkdf, ConstantTimeEquality) {
  // d is a prefix of a, so a comparison over the shorter length alone would wrongly call them
  // equal. Only the answers are tested, not the timing.
  const std::vector<std::uint8_t> a{1, 2, 3}, b{1, 2, 3}, c{1, 2, 4}, d{1, 2};
  EXPECT_TRUE(equal_constant_time(a, b));
  EXPECT_FALSE(equal_constant_time(a, c));
  EXPECT_FALSE(equal_constant_time(a, d));
  EXPECT_TRUE(equal_constant_time({}, {}));
}

}  // namespace
}  // namespace vyr::net
