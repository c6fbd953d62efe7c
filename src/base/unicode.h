// Unicode text: UTF-8 validity and trimming of white space (the whole White_Space
// property, not only ASCII).
#pragma once

#include <string_view>

namespace vyr {

// Well-formed UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view text);

// `text` without leading and trailing White_Space characters. Bytes that are not valid
// UTF-8 are not white space and stop the trim.
std::string_view trim_unicode(std::string_view text);

}  // namespace vyr
