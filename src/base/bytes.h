// Byte views of text and big-endian integers: every wire format here (the broker's frame
// length, the seed-proof and pairing bodies) writes its numbers most significant byte first.
// Bodies are built by appending fixed-width integers and length-prefixed fields, and read
// through a position over the untrusted body whose every take checks what is left first.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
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

using Bytes = std::vector<std::uint8_t>;

inline void put_u8(Bytes& out, std::uint8_t value) {
  out.push_back(value);
}

inline void put_u32(Bytes& out, std::uint32_t value) {
  append_be(out, value);
}

inline void put_u64(Bytes& out, std::uint64_t value) {
  append_be(out, value);
}

inline void put_bytes(Bytes& out, std::span<const std::uint8_t> bytes) {
  out.insert(out.end(), bytes.begin(), bytes.end());
}

inline void put_bytes(Bytes& out, std::string_view bytes) {
  put_bytes(out, as_bytes(bytes));
}

// The low 32 bits of the length, then the bytes.
inline void put_field(Bytes& out, std::span<const std::uint8_t> bytes) {
  put_u32(out, static_cast<std::uint32_t>(bytes.size()));
  put_bytes(out, bytes);
}

inline void put_field(Bytes& out, std::string_view bytes) {
  put_field(out, as_bytes(bytes));
}

class ByteReader {
 public:
  explicit ByteReader(std::span<const std::uint8_t> body) : body_(body) {}

  std::size_t remaining() const { return body_.size() - pos_; }

  // None when fewer than n bytes remain; the position then stays where it was.
  std::optional<std::span<const std::uint8_t>> take(std::size_t n) {
    if (n > remaining()) return std::nullopt;
    auto part = body_.subspan(pos_, n);
    pos_ += n;
    return part;
  }

  std::optional<std::uint8_t> u8() {
    auto b = take(1);
    if (!b) return std::nullopt;
    return (*b)[0];
  }

  std::optional<std::uint32_t> u32() { return number<std::uint32_t>(); }
  std::optional<std::uint64_t> u64() { return number<std::uint64_t>(); }

 private:
  template <std::unsigned_integral U>
  std::optional<U> number() {
    auto b = take(sizeof(U));
    if (!b) return std::nullopt;
    return load_be<U>(b->template first<sizeof(U)>());
  }

  std::span<const std::uint8_t> body_;
  std::size_t pos_ = 0;
};

}  // namespace vyr
