// Unicode text over UTF-8: validity, white space (the whole White_Space property, not only
// ASCII), printability and simple case folding.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace vyr {

// Well-formed UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view text);

// `text` without leading and trailing White_Space characters. Bytes that are not valid
// UTF-8 are not white space and stop the trim.
std::string_view trim_unicode(std::string_view text);

// Byte length of the White_Space character that `text` starts with; 0 when it starts with
// anything else (or is empty).
std::size_t leading_white_space(std::string_view text);

struct DecodedChar {
  char32_t code;
  std::size_t length;  // bytes it took, 1 to 4
};

// The character `text` starts with; none when it is empty or does not start with a valid
// UTF-8 sequence (overlong forms, surrogates and values past U+10FFFF are not valid).
std::optional<DecodedChar> decode_utf8_front(std::string_view text);

// False for controls, format characters, surrogates, private use, unassigned code points
// and separators other than the plain space U+0020.
bool is_printable(char32_t code);

// The simple case folding of `code` (itself when it has none).
char32_t simple_case_fold(char32_t code);

// Whether `a` and `b` are equal once every character is simply case-folded. Bytes that are
// not valid UTF-8 compare as themselves.
bool equal_case_folded(std::string_view a, std::string_view b);

}  // namespace vyr
