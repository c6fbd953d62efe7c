/*
 * Checks that bytes turn into lower-case hex and back, and that text which does not fit is
 * refused.
 */
#include "base/hex.h"

#include <gtest/gtest.h>

#include <array>

namespace vyr {
namespace {

TEST(Hex, EncodesLowerCaseHighHalfFirst) {
  const std::array<std::uint8_t, 4> bytes{0x00, 0x0f, 0xa5, 0xff};
  EXPECT_EQ(hex_lower(bytes), "000fa5ff");
  EXPECT_EQ(hex_lower({}), "");
}

TEST(Hex, DecodesEitherCaseAndRoundTrips) {
  EXPECT_EQ(parse_hex("000FA5ff"), (std::vector<std::uint8_t>{0x00, 0x0f, 0xa5, 0xff}));
  std::array<std::uint8_t, 2> out{};
  ASSERT_TRUE(parse_hex_into("beEF", out));
  EXPECT_EQ(hex_lower(out), "beef");
}

TEST(Hex, RefusesOddLengthsNonDigitsAndWrongSizes) {
  // `"0x00"` has an even length, so only its `x` can get it refused: a prefix is not skipped.
  for (std::string_view bad : {"a", "abc", "0g", "zz", " 00", "0x00"}) {
    EXPECT_FALSE(parse_hex(bad).has_value()) << bad;
  }
  std::array<std::uint8_t, 2> out{};
  EXPECT_FALSE(parse_hex_into("00", out));
  EXPECT_FALSE(parse_hex_into("000000", out));
}

}  // namespace
}  // namespace vyr
