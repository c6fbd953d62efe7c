/*
 * Writes integers and length-prefixed fields to the end of a byte vector, and reads them back
 * through a position that moves forward only. The integer readers all go through `take`, which
 * holds the one bounds check, so a short body gives none and leaves the position alone.
 */
#include "net/bytes.h"

#include "base/bytes.h"

namespace vyr::net {

void put_u8(Bytes& out, std::uint8_t value) {
  out.push_back(value);
}

void put_u32(Bytes& out, std::uint32_t value) {
  append_be(out, value);
}

void put_u64(Bytes& out, std::uint64_t value) {
  append_be(out, value);
}

void put_bytes(Bytes& out, std::span<const std::uint8_t> bytes) {
  out.insert(out.end(), bytes.begin(), bytes.end());
}

void put_bytes(Bytes& out, std::string_view bytes) {
  out.insert(out.end(), bytes.begin(), bytes.end());
}

// The text "abc" becomes 00 00 00 03 61 62 63.
void put_field(Bytes& out, std::span<const std::uint8_t> bytes) {
  put_u32(out, static_cast<std::uint32_t>(bytes.size()));
  put_bytes(out, bytes);
}

void put_field(Bytes& out, std::string_view bytes) {
  put_u32(out, static_cast<std::uint32_t>(bytes.size()));
  put_bytes(out, bytes);
}

std::uint32_t load_u32(std::span<const std::uint8_t, 4> bytes) {
  return load_be<std::uint32_t>(bytes);
}

std::uint64_t load_u64(std::span<const std::uint8_t, 8> bytes) {
  return load_be<std::uint64_t>(bytes);
}

std::optional<std::span<const std::uint8_t>> ByteReader::take(std::size_t n) {
  // Compares with what is left instead of adding n to the position, since that sum could overflow
  // for a huge n. It also keeps `pos_` within the body, which `remaining` relies on for its
  // subtraction.
  if (n > remaining()) return std::nullopt;
  // A view into the body, not a copy: it is valid only as long as the body's storage.
  auto part = body_.subspan(pos_, n);
  pos_ += n;
  return part;
}

std::optional<std::uint8_t> ByteReader::u8() {
  auto b = take(1);
  if (!b) return std::nullopt;
  return (*b)[0];
}

std::optional<std::uint32_t> ByteReader::u32() {
  auto b = take(4);
  if (!b) return std::nullopt;
  return load_u32(b->first<4>());
}

std::optional<std::uint64_t> ByteReader::u64() {
  auto b = take(8);
  if (!b) return std::nullopt;
  return load_u64(b->first<8>());
}

}  // namespace vyr::net
