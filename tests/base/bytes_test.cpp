// Big-endian integers as the wire formats write them.
#include "base/bytes.h"

#include <array>
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

namespace vyr {
namespace {

TEST(ByteOrder, WritesTheMostSignificantByteFirstInEveryByteType) {
  std::array<std::byte, 4> frame{};
  store_be(std::span<std::byte, 4>(frame), std::uint32_t{0x01020304});
  EXPECT_EQ(frame, (std::array{std::byte{1}, std::byte{2}, std::byte{3}, std::byte{4}}));

  std::array<char, 4> text{};
  store_be(std::span<char, 4>(text), std::uint32_t{0xFF00FE01});
  EXPECT_EQ(text, (std::array<char, 4>{'\xFF', '\x00', '\xFE', '\x01'}));

  // The vector starts with one byte to show that append_be keeps existing contents: 1 + 8 + 4
  // gives 13 bytes.
  std::vector<std::uint8_t> body{0xAA};
  append_be(body, std::uint64_t{0x0102030405060708});
  append_be(body, std::uint32_t{0x0A0B0C0D});
  EXPECT_EQ(body,
            (std::vector<std::uint8_t>{0xAA, 1, 2, 3, 4, 5, 6, 7, 8, 0x0A, 0x0B, 0x0C, 0x0D}));
}

TEST(ByteOrder, ReadsBackWhatItWroteAtTheEdgesOfTheRange) {
  // The values cover no bits, the lowest bit, the highest bit and all bits. A round trip cannot
  // prove the byte order, as matching mistakes would cancel out; the literal bytes in the test
  // above do that.
  for (std::uint64_t value :
       {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{0x80} << 56, ~std::uint64_t{0}}) {
    std::vector<std::uint8_t> bytes;
    append_be(bytes, value);
    EXPECT_EQ(load_be<std::uint64_t>(std::span<const std::uint8_t, 8>(bytes.data(), 8)), value);
  }
  // A byte with its top bit set must not sign-extend through a signed char.
  const std::array<char, 4> high{'\x80', '\xFF', '\x7F', '\x01'};
  // Sign-extended, '\xFF' would widen to 0xFFFFFFFF and spoil the 0x80 above it.
  EXPECT_EQ(load_be<std::uint32_t>(std::span<const char, 4>(high)), 0x80FF7F01u);
}

TEST(AsBytes, ViewsTheTextsOwnBytes) {
  const std::string_view text = "a\xFF";
  auto bytes = as_bytes(text);
  ASSERT_EQ(bytes.size(), 2u);
  EXPECT_EQ(bytes[0], 'a');
  EXPECT_EQ(bytes[1], 0xFF);
  // Equal addresses show a view and not a copy, so the text must outlive `bytes`.
  EXPECT_EQ(static_cast<const void*>(bytes.data()), static_cast<const void*>(text.data()));
}

}  // namespace
}  // namespace vyr
