// Text as the bytes of a message, for tests that write strings as payloads.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace vyr::testing {

inline std::vector<std::uint8_t> bytes_of(std::string_view text) {
  return {text.begin(), text.end()};
}

}  // namespace vyr::testing
