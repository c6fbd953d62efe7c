/*
 * Checks the SPAKE2 code from its constants up to whole exchanges. The elements M and N are
 * derived again here with separate arithmetic, then fixed scalars give known messages and keys,
 * with SpakeSideB as the peer. The last tests feed side A malformed messages and points outside
 * the prime-order subgroup, which it must refuse.
 */
#include "pairing/spake.h"

#include <sodium.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/hex.h"
#include "net/hkdf.h"
#include "net/test_bytes.h"
#include "pairing/spake_side_b.h"
#include "store/identity.h"
#include "support/bytes.h"

namespace vyr::pairing {
namespace {

using testing::array_from_hex;
using testing::bytes_of;

// A big-endian number modulo p = 2^255 - 19, little-endian, by Horner's rule.
SpakePoint mod_p(std::span<const std::uint8_t> big_endian) {
  using u128 = unsigned __int128;
  // Four 64-bit limbs, least significant first, so the low limb is 2^64 - 19.
  constexpr std::array<std::uint64_t, 4> p{0xffffffffffffffedULL, ~0ULL, ~0ULL,
                                           0x7fffffffffffffffULL};
  std::array<std::uint64_t, 4> r{};
  for (std::uint8_t byte : big_endian) {
    u128 carry = byte;
    for (auto& limb : r) {
      // r is below p when a byte comes in, so r * 256 + byte stays below 2^263 and the overflow
      // fits easily in the carry.
      const u128 t = static_cast<u128>(limb) * 256 + carry;
      limb = static_cast<std::uint64_t>(t);
      carry = t >> 64;
    }
    // Fold the bits at 2^255 and above back in: 2^255 is 19 modulo p.
    carry = ((r[3] >> 63) | (static_cast<std::uint64_t>(carry) << 1)) * static_cast<u128>(19);
    // This bit has moved into the carry and would count twice if left. The fold adds at most 255 *
    // 19 = 4845, so r ends below 2p and one subtraction of p suffices.
    r[3] &= 0x7fffffffffffffffULL;
    for (auto& limb : r) {
      const u128 t = static_cast<u128>(limb) + carry;
      limb = static_cast<std::uint64_t>(t);
      carry = t >> 64;
    }
    // Stays true when all limbs match, because r == p must also be reduced, to 0.
    bool at_least_p = true;
    for (int i = 3; i >= 0; --i) {
      if (r[i] != p[i]) {
        at_least_p = r[i] > p[i];
        break;
      }
    }
    if (at_least_p) {
      std::uint64_t borrow = 0;
      for (int i = 0; i < 4; ++i) {
        const u128 t = static_cast<u128>(r[i]) - p[i] - borrow;
        r[i] = static_cast<std::uint64_t>(t);
        // A negative difference wraps and sets the whole upper half, so its lowest bit is the
        // borrow: 0 - 1 gives 1.
        borrow = static_cast<std::uint64_t>(t >> 64) & 1;
      }
    }
  }
  SpakePoint out;
  // Byte 9, for example, comes from limb 1 shifted right by 8.
  for (int i = 0; i < 32; ++i) out[i] = static_cast<std::uint8_t>(r[i / 8] >> (8 * (i % 8)));
  return out;
}

// Adds one to a little-endian number: ff 00 becomes 00 01, and the carry stops at the first byte
// that does not wrap.
void increment(SpakePoint& y) {
  for (auto& b : y) {
    if (++b != 0) break;
  }
}

// The fixed element for a seed: hash to a y, walk up to the first y with an even x on the
// curve, and clear the cofactor.
SpakePoint arbitrary_element(const std::string& seed) {
  // 48 bytes are 384 bits, far more than the 255 of p, so the reduction leaves almost no bias.
  std::array<std::uint8_t, 48> okm;
  net::hkdf_sha256({}, bytes_of(seed), as_bytes("SPAKE2 arbitrary element"), okm);
  SpakePoint y = mod_p(okm);
  SpakePoint identity{};
  identity[0] = 1;
  for (int tries = 0; tries < 1000; ++tries, increment(y)) {
    // A y below p leaves the top bit of the encoding clear, which selects the even x; a y without
    // a curve point is skipped.
    if (!store::verifying_key_from_bytes(y)) continue;
    SpakePoint p = y;
    // Three doublings multiply by 8, the curve's cofactor, and so remove any small-order part.
    for (int i = 0; i < 3; ++i) {
      SpakePoint doubled;
      EXPECT_EQ(crypto_core_ed25519_add(doubled.data(), p.data(), p.data()), 0);
      p = doubled;
    }
    // A candidate of small order ends up as the identity here, so the walk goes on to the next y.
    if (p != identity) return p;
  }
  ADD_FAILURE() << "no element found";
  return {};
}

TEST(Spake2, FixedElementsFollowFromTheirSeeds) {
  EXPECT_EQ(arbitrary_element("M"), kSpakeM);
  EXPECT_EQ(arbitrary_element("N"), kSpakeN);
  EXPECT_EQ(crypto_core_ed25519_is_valid_point(kSpakeM.data()), 1);
  EXPECT_EQ(crypto_core_ed25519_is_valid_point(kSpakeN.data()), 1);
}

TEST(Spake2, PasswordScalars) {
  EXPECT_EQ(hex_lower(spake_password_scalar(bytes_of("password"))),
            "471b4e67302ba4f03b095c8acdfadf9f32977a1baac193085aa11b161b97c507");
  EXPECT_EQ(hex_lower(spake_password_scalar(bytes_of("pw"))),
            "cf090b60384cb818b12c8d972dfbaf910c0c7295c5cfe560e508f5f062f3960f");
}

// Fixed scalars make the messages and keys reproducible, which a random start could not.
const SpakeScalar kX =
    array_from_hex<SpakeScalar>("25184061a70b1142f1a9f043a52cf7033dc308b5a0a32e42b003ecd59c2ac605");
const SpakeScalar kY =
    array_from_hex<SpakeScalar>("9fb5e845084e0cbe27ac8b4d3af139b33f3f8a047d4234e2d45d33c5cd367b0f");

TEST(Spake2, KnownAnswers) {
  struct Case {
    std::string id_a, id_b;
    const char* key;
  };
  const Case cases[] = {
      {"idA", "idB", "712295de7219c675ddd31942184aa26e0a957cf216bc230d165b215047b520c1"},
      {"", "", "a480bca13fa04464bb644f10e340125e96c9494f7399fef7c2bda67eb0fdf06d"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id_a);
    const auto password = bytes_of("password");
    Spake2A a = Spake2A::start_with_scalar(kX, password, bytes_of(c.id_a), bytes_of(c.id_b));
    SpakeSideB b(kY, password, bytes_of(c.id_a), bytes_of(c.id_b));
    // Both cases expect the same two messages, because the identities enter only the key. The
    // leading 41 and 42 are the side bytes.
    EXPECT_EQ(hex_lower(a.message()),
              "416fc960df73c9cf8ed7198b0c9534e2e96a5984bfc5edc023fd24dacf371f2af9");
    EXPECT_EQ(hex_lower(b.message()),
              "42354e97b88406922b1df4bea1d7870f17aed3dba7c720b313edae315b00959309");
    auto key_a = a.finish(b.message());
    ASSERT_TRUE(key_a.has_value()) << key_a.error();
    EXPECT_EQ(hex_lower(*key_a), c.key);
    auto key_b = b.finish(a.message());
    ASSERT_TRUE(key_b.has_value());
    EXPECT_EQ(*key_b, *key_a);
  }
}

TEST(Spake2, RandomScalarsAgreeOnlyOnTheSamePassword) {
  const auto id_a = bytes_of("a"), id_b = bytes_of("b");
  Spake2A a = Spake2A::start(bytes_of("123456"), id_a, id_b);
  Spake2A again = Spake2A::start(bytes_of("123456"), id_a, id_b);
  EXPECT_NE(a.message(), again.message());  // a fresh scalar each time

  SpakeSideB same(SpakeSideB::random_scalar(), bytes_of("123456"), id_a, id_b);
  SpakeSideB other(SpakeSideB::random_scalar(), bytes_of("123457"), id_a, id_b);
  EXPECT_EQ(a.finish(same.message()).value(), same.finish(a.message()).value());
  // A wrong password is no error at this level: both sides finish, with different keys. Only the
  // confirmation tags expose it.
  EXPECT_NE(a.finish(other.message()).value(), other.finish(a.message()).value());
}

TEST(Spake2, RefusesMalformedMessagesFromSideB) {
  Spake2A a = Spake2A::start_with_scalar(kX, bytes_of("password"), {}, {});
  SpakeSideB b(kY, bytes_of("password"), {}, {});
  const SpakeMsg good = b.message();
  SpakePoint small_order{};  // y = 0: a point of order 4
  SpakePoint identity{};
  identity[0] = 1;

  std::vector<std::pair<const char*, std::vector<std::uint8_t>>> cases;
  // Dropping the side byte leaves the bare 32-byte point.
  cases.push_back({"32 bytes", {good.begin() + 1, good.end()}});
  std::vector<std::uint8_t> long_msg(good.begin(), good.end());
  long_msg.push_back(0);
  cases.push_back({"34 bytes", long_msg});
  std::vector<std::uint8_t> side_a(good.begin(), good.end());
  side_a[0] = kSpakeSideA;
  cases.push_back({"side byte A", side_a});
  // Side byte and length are right in these two, so only the check of the point can refuse them.
  for (const auto& [name, point] :
       {std::pair{"small order", small_order}, std::pair{"identity", identity}}) {
    std::vector<std::uint8_t> msg{kSpakeSideB};
    msg.insert(msg.end(), point.begin(), point.end());
    cases.push_back({name, msg});
  }
  std::vector<std::uint8_t> not_point{kSpakeSideB, 2};
  // Fills up with zeros, so the point bytes encode y = 2 in little-endian.
  not_point.resize(33);
  cases.push_back({"no point", not_point});
  for (const auto& [name, msg] : cases) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(a.finish(msg).has_value());
  }
  // The untouched message still works after all the refusals, so a refusal leaves side A usable.
  EXPECT_TRUE(a.finish(good).has_value());
}

TEST(Spake2, RefusesPointsWithATorsionPart) {
  Spake2A a = Spake2A::start_with_scalar(kX, bytes_of("password"), {}, {});
  SpakeSideB b(kY, bytes_of("password"), {}, {});
  SpakePoint y;
  std::copy(b.message().begin() + 1, b.message().end(), y.begin());
  SpakePoint order_four{};  // y = 0
  SpakePoint shifted;
  // Adding a point of order 4 gives a point that is on the curve and not of small order, yet
  // outside the prime-order subgroup. A check for curve membership alone would let it through.
  ASSERT_EQ(crypto_core_ed25519_add(shifted.data(), y.data(), order_four.data()), 0);
  std::vector<std::uint8_t> msg{kSpakeSideB};
  msg.insert(msg.end(), shifted.begin(), shifted.end());
  EXPECT_FALSE(a.finish(msg).has_value());
}

}  // namespace
}  // namespace vyr::pairing
