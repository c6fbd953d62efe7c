// Small ASCII text helpers: case folding, splitting and the one decimal number form that
// settings, journals and process samples share.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vyr {

// Only A to Z change; every other byte, UTF-8 sequences included, is left as it is.
constexpr char ascii_lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}
std::string ascii_lower(std::string_view text);

// The pieces between separators, empty ones included: "a::b" gives "a", "", "b" and an
// empty text gives one empty piece. The pieces view `text`.
std::vector<std::string_view> split(std::string_view text, char separator);

// An unsigned 64-bit decimal number written with digits only: no sign, no spaces; none
// on overflow. The form of numbers this system writes itself (the effect journal's).
std::optional<std::uint64_t> parse_digits_u64(std::string_view text);
// The same with one optional leading "+": the form of numbers people and other programs
// write (settings in the environment, process samples, the epoch file).
std::optional<std::uint64_t> parse_u64(std::string_view text);

}  // namespace vyr
