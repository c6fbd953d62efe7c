// Base64 in the standard alphabet with "=" padding, canonical form only.
//
//   std::string text = encode_b64(bytes);                 // 4 * ceil(n / 3) characters
//   auto bytes = decode_b64(text);                        // or a Base64Error
//   if (!bytes) report(bytes.error().message);
//
// Decoding accepts exactly what encoding produces: no whitespace, no missing or extra
// padding, and the unused low bits of the last symbol zero. Its checks run in this order,
// and the first that fails is reported:
//   1. left to right, a byte outside the alphabet, or a "=" that has a symbol after it:
//      "Invalid symbol {byte}, offset {index}." (for a misplaced "=", its own index);
//   2. the symbols before the padding leave a single symbol in the last group of four:
//      "Invalid input length: {number of symbols before the padding}";
//   3. the padding is missing or of the wrong amount: "Invalid padding";
//   4. the last symbol's unused bits are not zero: "Invalid last symbol {byte}, offset {index}."
#pragma once

#include <cstddef>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vyr::proto {

struct Base64Error {
  std::string message;
};

constexpr std::size_t b64_encoded_size(std::size_t byte_count) {
  return (byte_count + 2) / 3 * 4;
}

// Writes exactly `b64_encoded_size(bytes.size())` characters at `out`; returns their end.
char* encode_b64_to(char* out, std::span<const std::byte> bytes);
void append_b64(std::string& out, std::span<const std::byte> bytes);
std::string encode_b64(std::span<const std::byte> bytes);
inline std::string encode_b64(std::string_view bytes) {
  return encode_b64(std::as_bytes(std::span(bytes)));
}

std::expected<std::vector<std::byte>, Base64Error> decode_b64(std::string_view text);

}  // namespace vyr::proto
