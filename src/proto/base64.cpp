/*
 * Converts bytes to base64 text and back, three bytes to four symbols of six bits each. The
 * encoders all end in encode_b64_to, which writes into space its caller has sized. decode_b64
 * checks the whole text before it allocates or converts anything, so its conversion loops can
 * index the reverse table without further tests. Both tables are constants, so calls share no
 * changing state.
 */
#include "proto/base64.h"

#include <array>
#include <cstdint>

#include <fmt/format.h>

namespace vyr::proto {

namespace {

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// Symbol values are 0 to 63, so this marker cannot be mistaken for one.
constexpr std::uint8_t kNotSymbol = 0xFF;

// Inverts the alphabet at compile time. It has a slot for each of the 256 byte values, so an
// unsigned byte can index it without a range check.
constexpr std::array<std::uint8_t, 256> make_values() {
  std::array<std::uint8_t, 256> values{};
  for (auto& v : values) v = kNotSymbol;
  for (std::size_t i = 0; i < kAlphabet.size(); ++i) {
    values[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::uint8_t>(i);
  }
  return values;
}
constexpr std::array<std::uint8_t, 256> kValues = make_values();

std::unexpected<Base64Error> b64_fail(std::string message) {
  return std::unexpected(Base64Error{std::move(message)});
}

}  // namespace

char* encode_b64_to(char* out, std::span<const std::byte> bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  const std::size_t whole = n / 3 * 3;
  for (std::size_t i = 0; i < whole; i += 3) {
    // "Man" is 0x4D616E, which splits into 19, 22, 5 and 46: "TWFu".
    std::uint32_t v = (std::uint32_t{p[i]} << 16) | (std::uint32_t{p[i + 1]} << 8) | p[i + 2];
    out[0] = kAlphabet[v >> 18];
    out[1] = kAlphabet[(v >> 12) & 63];
    out[2] = kAlphabet[(v >> 6) & 63];
    out[3] = kAlphabet[v & 63];
    out += 4;
  }
  if (const std::size_t rest = n - whole; rest != 0) {
    // The missing bytes count as zero bits, which is what the decoder demands of the last symbol.
    // "M" gives 19 and 16, then padding: "TQ==".
    std::uint32_t v = std::uint32_t{p[whole]} << 16;
    if (rest == 2) v |= std::uint32_t{p[whole + 1]} << 8;
    out[0] = kAlphabet[v >> 18];
    out[1] = kAlphabet[(v >> 12) & 63];
    out[2] = rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out[3] = '=';
    out += 4;
  }
  return out;
}

void append_b64(std::string& out, std::span<const std::byte> bytes) {
  const std::size_t start = out.size();
  out.resize(start + b64_encoded_size(bytes.size()));
  // The pointer is taken after the resize, which may have moved the buffer.
  encode_b64_to(out.data() + start, bytes);
}

std::string encode_b64(std::span<const std::byte> bytes) {
  std::string out;
  append_b64(out, bytes);
  return out;
}

std::expected<std::vector<std::byte>, Base64Error> decode_b64(std::string_view text) {
  // 1. Every byte is a symbol, or part of one run of "=" at the very end.
  std::size_t symbols = text.size();  // symbols before the first "="
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '=') {
      // While `symbols` equals the text size no "=" has been seen, so only the first one sets it.
      if (symbols == text.size()) symbols = i;
      continue;
    }
    if (kValues[c] == kNotSymbol)
      return b64_fail(fmt::format("Invalid symbol {}, offset {}.", c, i));
    // A valid symbol after padding blames the first "=": "TQ=x" reports offset 2.
    if (symbols != text.size()) {
      return b64_fail(fmt::format("Invalid symbol {}, offset {}.", int{'='}, symbols));
    }
  }
  // 2. A group of one symbol carries less than a byte.
  const std::size_t tail = symbols % 4;
  if (tail == 1) return b64_fail(fmt::format("Invalid input length: {}", symbols));
  // 3. Exactly the padding that completes the last group.
  const std::size_t padding = text.size() - symbols;
  // Tails of 0, 2 and 3 need 0, 2 and 1 "="; the outer remainder turns 4 into 0. A lone "=" fails
  // here, as zero symbols need no padding.
  if (padding != (4 - tail) % 4) return b64_fail("Invalid padding");
  // 4. The last symbol of a short group may not carry bits beyond the last byte.
  if (tail != 0) {
    const auto last = static_cast<unsigned char>(text[symbols - 1]);
    // Two symbols hold 12 bits for one byte, leaving 4 unused; three hold 18 for two bytes,
    // leaving 2. "TR==" fails because R is 17, whose low four bits are 1.
    const std::uint8_t unused_mask = tail == 2 ? 0x0F : 0x03;
    if ((kValues[last] & unused_mask) != 0) {
      return b64_fail(fmt::format("Invalid last symbol {}, offset {}.", last, symbols - 1));
    }
  }

  // Six symbols, as in "TWFuTQ==", give 1 * 3 + 1 = 4 bytes.
  std::vector<std::byte> out(symbols / 4 * 3 + (tail == 0 ? 0 : tail - 1));
  std::byte* o = out.data();
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t whole = symbols - tail;
  for (std::size_t i = 0; i < whole; i += 4) {
    std::uint32_t v = (std::uint32_t{kValues[p[i]]} << 18) |
                      (std::uint32_t{kValues[p[i + 1]]} << 12) |
                      (std::uint32_t{kValues[p[i + 2]]} << 6) | kValues[p[i + 3]];
    o[0] = static_cast<std::byte>(v >> 16);
    o[1] = static_cast<std::byte>(v >> 8);
    o[2] = static_cast<std::byte>(v);
    o += 3;
  }
  if (tail != 0) {
    std::uint32_t v =
        (std::uint32_t{kValues[p[whole]]} << 18) | (std::uint32_t{kValues[p[whole + 1]]} << 12);
    if (tail == 3) v |= std::uint32_t{kValues[p[whole + 2]]} << 6;
    o[0] = static_cast<std::byte>(v >> 16);
    // The second byte exists in `out` only when the tail has three symbols.
    if (tail == 3) o[1] = static_cast<std::byte>(v >> 8);
  }
  return out;
}

}  // namespace vyr::proto
