/*
 * Lowers ASCII letters, cuts text at a separator and reads whole decimal numbers, `parse_u64`
 * dropping one plus before it relies on `parse_digits_u64`.
 */
#include "base/text.h"

#include <charconv>

namespace vyr {

std::string ascii_lower(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) c = ascii_lower(c);
  return lower;
}

std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> pieces;
  for (;;) {
    auto at = text.find(separator);
    // Without a further separator `at` is npos and `substr` takes the whole rest, so "a:" gives
    // "a" and then "".
    pieces.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return pieces;
    text.remove_prefix(at + 1);
  }
}

std::optional<std::uint64_t> parse_digits_u64(std::string_view text) {
  // from_chars takes no "+" for an unsigned type but would take a "-"; refuse both here.
  if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // "12x" parses as 12 without an error, but `end` stops at the x.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<std::uint64_t> parse_u64(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  return parse_digits_u64(text);
}

}  // namespace vyr
