/*
 * Converts text between UTF-8 and UTF-16. Widening leaves decoding to the system and fails on
 * malformed input. Narrowing decodes by hand: it joins surrogate pairs, applies the caller's
 * choice to unpaired ones, then encodes each code point.
 */
#include "base/win32/wide.h"

#include <windows.h>

#include <cstdint>

namespace vyr::win32 {

Result<std::wstring> widen(std::string_view utf8) {
  // MultiByteToWideChar fails on a length of zero, which would report empty text as invalid.
  if (utf8.empty()) return std::wstring();
  const int size = static_cast<int>(utf8.size());
  // This call only counts UTF-16 units; with an explicit length the count includes no terminator.
  const int count =
      MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), size, nullptr, 0);
  if (count == 0) return fail(ErrorKind::InvalidInput, "text is not valid UTF-8");
  std::wstring wide(static_cast<std::size_t>(count), L'\0');
  MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), size, wide.data(), count);
  return wide;
}

namespace {

void append_code_point(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    // Surrogates kept by the caller's choice are encoded here too: 0xD800 becomes ED A0 80.
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

bool is_high_surrogate(std::uint32_t unit) {
  return unit >= 0xD800 && unit <= 0xDBFF;
}
bool is_low_surrogate(std::uint32_t unit) {
  return unit >= 0xDC00 && unit <= 0xDFFF;
}

}  // namespace

std::string narrow(std::wstring_view utf16, LoneSurrogate lone) {
  std::string out;
  out.reserve(utf16.size());
  for (std::size_t i = 0; i < utf16.size(); ++i) {
    std::uint32_t unit = static_cast<std::uint16_t>(utf16[i]);
    if (is_high_surrogate(unit) && i + 1 < utf16.size()) {
      const std::uint32_t next = static_cast<std::uint16_t>(utf16[i + 1]);
      if (is_low_surrogate(next)) {
        // For example, D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
        unit = 0x10000 + ((unit - 0xD800) << 10) + (next - 0xDC00);
        ++i;
      }
    }
    constexpr std::uint32_t kReplacement = 0xFFFD;
    // A joined pair is at least 0x10000, so only unpaired surrogates match here.
    if (lone == LoneSurrogate::Replace && (is_high_surrogate(unit) || is_low_surrogate(unit))) {
      unit = kReplacement;
    }
    append_code_point(out, unit);
  }
  return out;
}

}  // namespace vyr::win32
