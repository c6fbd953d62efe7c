/*
 * Pins down a strict Base64 codec with the standard alphabet and required padding. Known pairs are
 * run through encode_b64 and back through decode_b64, longer byte runs are checked by round trip
 * alone, and a table of broken inputs fixes the exact error texts. Those texts matter beyond this
 * file's subject, because a caller that passes them on shows them unchanged.
 */
#include "proto/base64.h"

#include <string>

#include <gtest/gtest.h>

namespace vyr::proto {
namespace {

// Builds the string from pointer and size, so bytes of value zero do not cut it short.
std::string text_of(const std::vector<std::byte>& bytes) {
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

TEST(Base64, EncodesAndDecodesTheStandardVectors) {
  struct Case {
    std::string_view bytes;
    std::string_view text;
  };
  const Case cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {"\xff\xfe\xfd", "//79"},
      {"\xfb\xef", "++8="},
  };
  // The last two rows reach the symbols "/" and "+": the bits of FB EF split into 62, 62 and 60,
  // which gives "++8" and one "=". A codec for the URL alphabet would fail there.
  for (const auto& c : cases) {
    EXPECT_EQ(encode_b64(c.bytes), c.text);
    auto back = decode_b64(c.text);
    ASSERT_TRUE(back) << c.text << ": " << back.error().message;
    EXPECT_EQ(text_of(*back), c.bytes);
  }
}

TEST(Base64, EveryByteValueRoundTrips) {
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  // The lengths are 0, 37, 74 and so on up to 222. Since 37 leaves 1 when divided by 3, they run
  // through the remainders 0, 1 and 2, and so through endings with no, two and one "=".
  for (std::size_t n = 0; n <= all.size(); n += 37) {
    std::string_view part(all.data(), n);
    auto back = decode_b64(encode_b64(part));
    ASSERT_TRUE(back);
    EXPECT_EQ(text_of(*back), part);
  }
}

// The order of the checks decides which text a broken input gets.
TEST(Base64, RefusesAllButTheCanonicalForm) {
  struct Case {
    std::string_view text;
    std::string_view error;
  };
  // Symbols are named by their decimal byte value and offsets count from 0, so the blank in the
  // first row is symbol 32 at offset 4. The length in a message leaves the padding out: "Zm9vY==="
  // counts as 5, and a fifth symbol alone carries only six bits, too few for a byte.
  const Case cases[] = {
      {"Zm9v YmFy", "Invalid symbol 32, offset 4."},
      {"Zm9v\n", "Invalid symbol 10, offset 4."},
      {"Zm-v", "Invalid symbol 45, offset 2."},
      {"Zm9\xc3\xa9", "Invalid symbol 195, offset 3."},
      {"=Zm9", "Invalid symbol 61, offset 0."},  // padding with symbols after it
      {"Zm=vYg==", "Invalid symbol 61, offset 2."},
      {"Zg==Zg==", "Invalid symbol 61, offset 2."},
      {"Zg=*", "Invalid symbol 42, offset 3."},  // a bad byte beats a bad "="
      {"Z", "Invalid input length: 1"},
      {"Zm9vY", "Invalid input length: 5"},
      {"A===", "Invalid input length: 1"},  // the length is judged before padding
      {"Zm9vY===", "Invalid input length: 5"},
      {"AA===", "Invalid padding"},
      {"Zg", "Invalid padding"},
      {"Zg=", "Invalid padding"},
      {"Zm8", "Invalid padding"},
      {"Zm8==", "Invalid padding"},
      {"Zm9v=", "Invalid padding"},
      {"Zm9v====", "Invalid padding"},
      {"=", "Invalid padding"},
      {"Zh==", "Invalid last symbol 104, offset 1."},  // low bits of the last symbol set
      {"Zm9=", "Invalid last symbol 57, offset 2."},
      {"Zm9vYh==", "Invalid last symbol 104, offset 5."},
  };
  // In the rows about the last symbol, "Zh==" differs from the valid "Zg==" only in bits the
  // decoder would throw away: "h" is 33, binary 100001, and just its upper two bits belong to the
  // byte. Refusing it leaves one text for any given bytes.
  for (const auto& c : cases) {
    auto decoded = decode_b64(c.text);
    // PrintToString escapes control characters and foreign bytes, so a failure on such an input
    // stays readable.
    ASSERT_FALSE(decoded) << testing::PrintToString(std::string(c.text));
    EXPECT_EQ(decoded.error().message, c.error) << testing::PrintToString(std::string(c.text));
  }
}

}  // namespace
}  // namespace vyr::proto
