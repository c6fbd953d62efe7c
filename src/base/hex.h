// Lower-case hexadecimal text of bytes, both ways. Endpoint ids, seeds and digests all
// travel in this form, so there is one encoder and one decoder.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vyr {

// Two lower-case hexadecimal digits per byte, high half first.
std::string hex_lower(std::span<const std::uint8_t> bytes);

// Decodes hexadecimal digits of either case into `out`, which must be exactly half the
// text's length; false (and `out` unspecified) on any other length or a non-digit.
bool parse_hex_into(std::string_view text, std::span<std::uint8_t> out);

// Decodes hexadecimal digits of either case; none on an odd length or a non-digit.
std::optional<std::vector<std::uint8_t>> parse_hex(std::string_view text);

}  // namespace vyr
