#include "store/identity.h"

#include <sodium.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/hex.h"

namespace vyr::store {
namespace {

KeyBytes key_from_hex(const std::string& hex) {
  KeyBytes out{};
  EXPECT_TRUE(parse_hex_into(hex, out)) << hex;
  return out;
}

bool is_identity(const KeyBytes& p) {
  KeyBytes one{};
  one[0] = 1;
  return p == one;
}

// 8·P through libsodium's point addition, an independent path.
KeyBytes times_eight(const KeyBytes& p) {
  KeyBytes r = p;
  for (int i = 0; i < 3; ++i) {
    KeyBytes doubled{};
    EXPECT_EQ(crypto_core_ed25519_add(doubled.data(), r.data(), r.data()), 0);
    r = doubled;
  }
  return r;
}

// RFC 8032 section 7.1, tests 1 to 3.
TEST(IdentityKeys, PublicKeyOfKnownSecrets) {
  struct Case {
    const char* secret;
    const char* pub;
  };
  const Case cases[] = {
      {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
       "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a"},
      {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
       "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c"},
      {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
       "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.secret);
    SigningKey key = signing_key_from_bytes(key_from_hex(c.secret));
    EXPECT_EQ(pubkey_hex(verifying_key_of(key)), c.pub);
    EXPECT_EQ(to_hex_lower(signing_key_bytes(key)), c.secret);
    auto decoded = verifying_key_from_bytes(key_from_hex(c.pub));
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(*decoded, verifying_key_of(key));
  }
}

TEST(IdentityKeys, GeneratedKeysRoundTripThroughTheirSecret) {
  SigningKey a = generate_signing_key();
  SigningKey b = generate_signing_key();
  EXPECT_NE(signing_key_bytes(a), signing_key_bytes(b));
  EXPECT_NE(verifying_key_of(a), verifying_key_of(b));

  SigningKey again = signing_key_from_bytes(signing_key_bytes(a));
  EXPECT_EQ(verifying_key_of(again), verifying_key_of(a));

  const std::string hex = pubkey_hex(verifying_key_of(a));
  EXPECT_EQ(hex.size(), 64u);
  EXPECT_TRUE(std::all_of(hex.begin(), hex.end(), [](char c) {
    return std::isdigit(static_cast<unsigned char>(c)) || (c >= 'a' && c <= 'f');
  }));
  auto decoded = verifying_key_from_bytes(verifying_key_bytes(verifying_key_of(a)));
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(verifying_key_bytes(*decoded), verifying_key_bytes(verifying_key_of(a)));
}

TEST(IdentityKeys, MovingASigningKeyWipesTheSource) {
  SigningKey a = generate_signing_key();
  const KeyBytes secret = signing_key_bytes(a);
  SigningKey b = std::move(a);
  EXPECT_EQ(signing_key_bytes(b), secret);
  EXPECT_EQ(signing_key_bytes(a), KeyBytes{});  // NOLINT(bugprone-use-after-move)

  SigningKey c = generate_signing_key();
  c = std::move(b);
  EXPECT_EQ(signing_key_bytes(c), secret);
  EXPECT_EQ(signing_key_bytes(b), KeyBytes{});  // NOLINT(bugprone-use-after-move)
}

// Every point of the curve is a key, the eight small-order points among them; what is
// refused is a y of p or more, a y with no x, and a negative zero x.
TEST(IdentityKeys, DecodingFollowsRfc8032) {
  struct Case {
    const char* hex;
    bool accepted;
    bool small_order;
  };
  const Case cases[] = {
      // identity (order 1)
      {"0100000000000000000000000000000000000000000000000000000000000000", true, true},
      // y = p - 1 (order 2)
      {"ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", true, true},
      // y = 0, both signs (order 4)
      {"0000000000000000000000000000000000000000000000000000000000000000", true, true},
      {"0000000000000000000000000000000000000000000000000000000000000080", true, true},
      // order 8, both signs
      {"26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05", true, true},
      {"26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc85", true, true},
      {"c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a", true, true},
      {"c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac03fa", true, true},
      // the base point, and a key of RFC 8032 with its sign flipped (the other x)
      {"5866666666666666666666666666666666666666666666666666666666666666", true, false},
      {"d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707519a", true, false},
      // x = 0 with the sign bit set
      {"0100000000000000000000000000000000000000000000000000000000000080", false, false},
      {"ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff", false, false},
      // y = p, p + 1, 2^255 - 1: not canonical
      {"edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", false, false},
      {"eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", false, false},
      {"ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", false, false},
      // y = 2 and y = 7: no x on the curve
      {"0200000000000000000000000000000000000000000000000000000000000000", false, false},
      {"0700000000000000000000000000000000000000000000000000000000000000", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hex);
    const KeyBytes bytes = key_from_hex(c.hex);
    auto key = verifying_key_from_bytes(bytes);
    ASSERT_EQ(key.has_value(), c.accepted);
    if (!c.accepted) {
      EXPECT_EQ(key.error().kind, IdentityErrorKind::InvalidKey);
      EXPECT_EQ(key.error().text(), "invalid ed25519 public key");
      continue;
    }
    EXPECT_EQ(verifying_key_bytes(*key), bytes);
    EXPECT_EQ(is_identity(times_eight(bytes)), c.small_order);
  }
}

// libsodium's internal decoder, reached through point addition, accepts every point of the
// curve but also non-canonical y and a negative zero x; adding the identity re-encodes the
// point canonically. So a key is accepted exactly when that sum gives the same bytes back.
TEST(IdentityKeys, DecodingAgreesWithLibsodium) {
  ASSERT_GE(sodium_init(), 0);
  KeyBytes one{};
  one[0] = 1;
  auto canonical_point = [&](const KeyBytes& bytes) {
    KeyBytes sum;
    return crypto_core_ed25519_add(sum.data(), bytes.data(), one.data()) == 0 && sum == bytes;
  };
  std::vector<KeyBytes> inputs;
  for (int i = 0; i < 2000; ++i) {
    KeyBytes bytes;
    randombytes_buf(bytes.data(), bytes.size());
    inputs.push_back(bytes);
  }
  // Every y from p - 19 up to 2^255 - 1, with both signs: the non-canonical corner.
  for (int low = 0xda; low <= 0xff; ++low) {
    for (std::uint8_t top : {0x7f, 0xff}) {
      KeyBytes bytes;
      bytes.fill(0xff);
      bytes[0] = static_cast<std::uint8_t>(low);
      bytes[31] = top;
      inputs.push_back(bytes);
    }
  }
  int accepted = 0;
  for (const KeyBytes& bytes : inputs) {
    const bool ours = verifying_key_from_bytes(bytes).has_value();
    ASSERT_EQ(ours, canonical_point(bytes)) << to_hex_lower(bytes);
    accepted += ours;
  }
  // About half of all y values have an x.
  EXPECT_GT(accepted, 800);
  EXPECT_LT(accepted, 1250);
}

TEST(IdentityKeys, ErrorTexts) {
  EXPECT_EQ(IdentityError{IdentityErrorKind::InvalidHex}.text(), "invalid hex");
  EXPECT_EQ((IdentityError{IdentityErrorKind::BadLength, 32, 31}.text()),
            "bad length: expected 32 bytes, got 31");
  EXPECT_EQ(IdentityError{IdentityErrorKind::InvalidKey}.text(), "invalid ed25519 public key");
}

TEST(IdentityKeys, HexIsLowerCaseHighHalfFirst) {
  const std::vector<std::uint8_t> bytes{0x00, 0x0f, 0xa5, 0xff, 0x10};
  EXPECT_EQ(to_hex_lower(bytes), "000fa5ff10");
  EXPECT_EQ(to_hex_lower({}), "");
}

}  // namespace
}  // namespace vyr::store
