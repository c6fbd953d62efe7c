// Big-endian byte strings: appending fixed-width integers and length-prefixed fields, and
// a read position over an untrusted body whose every take checks what is left first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace vyr::net {

using Bytes = std::vector<std::uint8_t>;

void put_u8(Bytes& out, std::uint8_t value);
void put_u32(Bytes& out, std::uint32_t value);
void put_u64(Bytes& out, std::uint64_t value);
void put_bytes(Bytes& out, std::span<const std::uint8_t> bytes);
void put_bytes(Bytes& out, std::string_view bytes);
// The low 32 bits of the length, then the bytes.
void put_field(Bytes& out, std::span<const std::uint8_t> bytes);
void put_field(Bytes& out, std::string_view bytes);

std::uint32_t load_u32(std::span<const std::uint8_t, 4> bytes);
std::uint64_t load_u64(std::span<const std::uint8_t, 8> bytes);

class ByteReader {
 public:
  explicit ByteReader(std::span<const std::uint8_t> body) : body_(body) {}

  std::size_t remaining() const { return body_.size() - pos_; }
  // None when fewer than n bytes remain; the position then stays where it was.
  std::optional<std::span<const std::uint8_t>> take(std::size_t n);
  std::optional<std::uint8_t> u8();
  std::optional<std::uint32_t> u32();
  std::optional<std::uint64_t> u64();

 private:
  std::span<const std::uint8_t> body_;
  std::size_t pos_ = 0;
};

}  // namespace vyr::net
