// Hexadecimal helpers shared by the network and pairing tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vyr::testing {

inline std::vector<std::uint8_t> from_hex(const std::string& hex) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

template <class Array>
Array array_from_hex(const std::string& hex) {
  Array out{};
  const std::vector<std::uint8_t> bytes = from_hex(hex);
  for (std::size_t i = 0; i < out.size() && i < bytes.size(); ++i) out[i] = bytes[i];
  return out;
}

inline std::vector<std::uint8_t> bytes_of(const std::string& text) {
  return {text.begin(), text.end()};
}

}  // namespace vyr::testing
