// Byte views of text and big-endian integers: every wire format here (the broker's frame
// length, the seed-proof and pairing bodies) writes its numbers most significant byte first.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace vyr {

// The text's bytes, for hashing and writing; the view lives as long as the text.
inline std::span<const std::uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// The three byte types the layers use: std::byte for streams, char for text buffers and
// std::uint8_t for binary bodies.
template <class T>
concept ByteLike = sizeof(T) == 1 && (std::same_as<T, std::byte> || std::integral<T>);

// `value` into exactly sizeof(U) bytes, most significant first.
template <std::unsigned_integral U, ByteLike Byte>
constexpr void store_be(std::span<Byte, sizeof(U)> out, U value) {
  for (std::size_t i = 0; i < sizeof(U); ++i) {
    out[i] = static_cast<Byte>(value >> (8 * (sizeof(U) - 1 - i)));
  }
}

// The number in exactly sizeof(U) bytes, most significant first; call as load_be<U>(bytes).
template <std::unsigned_integral U, ByteLike Byte>
constexpr U load_be(std::span<const Byte, sizeof(U)> in) {
  U value = 0;
  for (Byte b : in) value = static_cast<U>((value << 8) | static_cast<unsigned char>(b));
  return value;
}

template <std::unsigned_integral U>
void append_be(std::vector<std::uint8_t>& out, U value) {
  std::uint8_t bytes[sizeof(U)];
  store_be(std::span<std::uint8_t, sizeof(U)>(bytes), value);
  out.insert(out.end(), std::begin(bytes), std::end(bytes));
}

}  // namespace vyr
