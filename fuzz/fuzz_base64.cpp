// Base64 text from a client. Only the canonical form decodes: whatever decodes encodes back
// to the very text, and every text that a plain lenient decoder (low bits ignored) takes to
// bytes whose encoding is the text must decode. Bytes always encode to text that decodes
// back to them.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "check.h"
#include "proto/base64.h"

namespace {

std::optional<int> symbol_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return std::nullopt;
}

// Groups of four with up to two "=" at the very end, the leftover bits dropped.
std::optional<std::vector<std::byte>> lenient_decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::size_t pad = 0;
  while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
  std::vector<std::byte> out;
  std::uint32_t bits = 0;
  int held = 0;
  for (char c : text.substr(0, text.size() - pad)) {
    auto v = symbol_value(c);
    if (!v) return std::nullopt;
    bits = (bits << 6) | static_cast<std::uint32_t>(*v);
    held += 6;
    if (held >= 8) {
      held -= 8;
      out.push_back(static_cast<std::byte>((bits >> held) & 0xff));
    }
  }
  return out;
}

bool is_known_error(const std::string& message) {
  return message.starts_with("Invalid symbol ") || message.starts_with("Invalid input length: ") ||
         message == "Invalid padding" || message.starts_with("Invalid last symbol ");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto decoded = vyr::proto::decode_b64(text);
  auto lenient = lenient_decode(text);
  const bool canonical = lenient && vyr::proto::encode_b64(std::span(*lenient)) == text;
  if (decoded) {
    vyr::fuzz::check(vyr::proto::encode_b64(std::span(*decoded)) == text,
                     "what decodes encodes back to the same text");
  } else {
    vyr::fuzz::check(is_known_error(decoded.error().message), "a refusal has a fixed form");
    vyr::fuzz::check(!canonical, "every canonical text decodes");
  }

  const std::span<const std::byte> bytes(reinterpret_cast<const std::byte*>(data), size);
  const std::string encoded = vyr::proto::encode_b64(bytes);
  vyr::fuzz::check(encoded.size() == vyr::proto::b64_encoded_size(size), "encoded size");
  std::string appended = "x";
  vyr::proto::append_b64(appended, bytes);
  vyr::fuzz::check(appended == "x" + encoded, "appending writes the same text");
  auto back = vyr::proto::decode_b64(encoded);
  vyr::fuzz::check(back && std::equal(back->begin(), back->end(), bytes.begin(), bytes.end()),
                   "encoded bytes decode back to themselves");
  return 0;
}
