// Text as bytes, for tests that write strings as payloads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace vyr::testing {

// A copy, as the octets of a wire message.
inline std::vector<std::uint8_t> bytes_of(std::string_view text) {
  return {text.begin(), text.end()};
}

// The text's own bytes, viewed in place (the text must outlive the view).
inline std::span<const std::byte> byte_view(std::string_view text) {
  return std::as_bytes(std::span(text));
}

// A copy, as the bytes of a seat's input or output.
inline std::vector<std::byte> byte_copy(std::string_view text) {
  const auto view = byte_view(text);
  return {view.begin(), view.end()};
}

}  // namespace vyr::testing
