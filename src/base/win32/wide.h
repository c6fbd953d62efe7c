// Text at the Windows API boundary: the system speaks UTF-16, this code UTF-8.
#pragma once

#include <string>
#include <string_view>

#include "base/io_error.h"

namespace vyr::win32 {

// UTF-8 to UTF-16; invalid UTF-8 is refused (kind invalid input) rather than replaced, so
// a name never silently turns into a different one.
Result<std::wstring> widen(std::string_view utf8);
// What becomes of an unpaired surrogate, which Windows allows in names and values.
enum class LoneSurrogate {
  // Kept as its own three-byte sequence (the generalised form of UTF-8): the result then
  // fails a UTF-8 validity check instead of being repaired into other text.
  Keep,
  // Replaced by U+FFFD, for values that are read as text whatever they hold.
  Replace,
};

// UTF-16 to UTF-8.
std::string narrow(std::wstring_view utf16, LoneSurrogate lone = LoneSurrogate::Keep);

}  // namespace vyr::win32
