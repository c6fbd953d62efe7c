// Hexadecimal helpers shared by the network and pairing tests.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/hex.h"

namespace vyr::testing {

// The vectors are written into the tests, so text that is not hexadecimal is a typo there.
inline std::vector<std::uint8_t> from_hex(const std::string& hex) {
  return parse_hex(hex).value();
}

template <class Array>
Array array_from_hex(const std::string& hex) {
  Array out{};
  if (!parse_hex_into(hex, out)) throw std::invalid_argument("not " + hex);
  return out;
}

}  // namespace vyr::testing
