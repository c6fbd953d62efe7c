/*
 * Decodes and checks UTF-8, trims white space, and answers printability and case questions from
 * sorted tables. Comparison decodes both texts one character at a time through
 * `decode_utf8_front`, falling back to single raw bytes where that fails, and folds each pair
 * before comparing. `is_valid_utf8` walks the bytes with its own decoder but refuses the same
 * kinds of sequence: overlong, surrogate, truncated or out of range.
 */
#include "base/unicode.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <iterator>

#include "base/unicode_tables.h"

namespace vyr {

namespace {

// The White_Space property, as UTF-8 sequences.
constexpr std::array<std::string_view, 25> kWhiteSpace = {
    "\t",           "\n",           "\v",           "\f",           "\r",           " ",
    "\xC2\x85",      // U+0085 next line
    "\xC2\xA0",      // U+00A0 no-break space
    "\xE1\x9A\x80",  // U+1680 ogham space mark
    "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85",
    "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89",
    "\xE2\x80\x8A",  // U+2000..U+200A
    "\xE2\x80\xA8",  // U+2028 line separator
    "\xE2\x80\xA9",  // U+2029 paragraph separator
    "\xE2\x80\xAF",  // U+202F narrow no-break space
    "\xE2\x81\x9F",  // U+205F medium mathematical space
    "\xE3\x80\x80",  // U+3000 ideographic space
};

// Matching from the end cannot cut a character in half, because every listed sequence begins with
// an ASCII or lead byte, never a continuation byte.
std::size_t trailing_space(std::string_view text) {
  for (auto ws : kWhiteSpace) {
    if (text.ends_with(ws)) return ws.size();
  }
  return 0;
}

constexpr char32_t kLastCodePoint = 0x10FFFF;

// The sequences of two to four bytes, by their lead byte. A code point below `lowest` has
// a shorter form, so its longer one is not valid.
struct MultiByteForm {
  // Leads outside these spans, such as 0xC0, 0xC1 and 0xF5 upwards, match no form and are refused.
  unsigned char first_lead;
  unsigned char last_lead;
  std::size_t length;
  unsigned char lead_bits;
  char32_t lowest;
};
constexpr std::array<MultiByteForm, 3> kMultiByteForms = {{
    {0xC2, 0xDF, 2, 0x1F, 0x80},
    {0xE0, 0xEF, 3, 0x0F, 0x800},
    {0xF0, 0xF4, 4, 0x07, 0x10000},
}};

// The character at the front of `text`, or its first byte alone when that starts no valid
// sequence.
DecodedChar front_or_byte(std::string_view text) {
  // `text` must not be empty, as the fallback reads its first byte.
  if (auto decoded = decode_utf8_front(text)) return *decoded;
  return {static_cast<unsigned char>(text.front()), 1};
}

}  // namespace

std::size_t leading_white_space(std::string_view text) {
  for (auto ws : kWhiteSpace) {
    if (text.starts_with(ws)) return ws.size();
  }
  return 0;
}

std::string_view trim_unicode(std::string_view text) {
  while (std::size_t n = leading_white_space(text)) text.remove_prefix(n);
  while (std::size_t n = trailing_space(text)) text.remove_suffix(n);
  return text;
}

std::optional<DecodedChar> decode_utf8_front(std::string_view text) {
  if (text.empty()) return std::nullopt;
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  if (byte(0) < 0x80) return DecodedChar{byte(0), 1};
  auto form = std::find_if(kMultiByteForms.begin(), kMultiByteForms.end(), [&](const auto& f) {
    return byte(0) >= f.first_lead && byte(0) <= f.last_lead;
  });
  if (form == kMultiByteForms.end() || text.size() < form->length) return std::nullopt;
  // The lead gives the top bits and each later byte six more: E2 80 A8 starts as 2, becomes 0x80,
  // then 0x2028.
  char32_t code = byte(0) & form->lead_bits;
  for (std::size_t i = 1; i < form->length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return std::nullopt;
    code = (code << 6) | (byte(i) & 0x3F);
  }
  const bool surrogate = code >= 0xD800 && code <= 0xDFFF;
  if (code < form->lowest || code > kLastCodePoint || surrogate) return std::nullopt;
  return DecodedChar{code, form->length};
}

bool is_printable(char32_t code) {
  const auto& ranges = unicode_tables::kNonPrintable;
  // The search finds the first range starting after `code`, so only the one before it can contain
  // `code`. This needs the table sorted and its ranges disjoint.
  auto after = std::upper_bound(ranges.begin(), ranges.end(), code,
                                [](char32_t c, const auto& range) { return c < range.first; });
  return after == ranges.begin() || code > std::prev(after)->last;
}

char32_t simple_case_fold(char32_t code) {
  const auto& runs = unicode_tables::kSimpleFold;
  auto after = std::upper_bound(runs.begin(), runs.end(), code,
                                [](char32_t c, const auto& run) { return c < run.first; });
  if (after == runs.begin()) return code;
  const auto& run = *std::prev(after);
  // A run covers only every `stride`-th code point. In a run starting at 0x100 with stride 2 and
  // delta 1, 0x102 folds to 0x103, while 0x101 is off the stride and stays as it is.
  if (code > run.last || (code - run.first) % run.stride != 0) return code;
  // The sum is signed so that a negative delta can move the code point down.
  return static_cast<char32_t>(static_cast<std::int64_t>(code) + run.delta);
}

bool equal_case_folded(std::string_view a, std::string_view b) {
  while (!a.empty() && !b.empty()) {
    auto x = front_or_byte(a);
    auto y = front_or_byte(b);
    // A stray byte only ever equals the same stray byte, never a decoded character.
    const bool x_stray = x.length == 1 && x.code >= 0x80;
    // A decoded character of length 1 is below 0x80, so this pair of tests singles out fallback
    // bytes. The lone byte E9 and the character C3 A9 both carry code 0xE9, yet only the first is
    // stray, and they compare unequal.
    const bool y_stray = y.length == 1 && y.code >= 0x80;
    if (x_stray || y_stray) {
      if (x_stray != y_stray || x.code != y.code) return false;
    } else if (simple_case_fold(x.code) != simple_case_fold(y.code)) {
      return false;
    }
    // Each side advances by its own length, since two characters that fold alike may take
    // different numbers of bytes.
    a.remove_prefix(x.length);
    b.remove_prefix(y.length);
  }
  return a.empty() && b.empty();
}

bool is_valid_utf8(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  while (p < end) {
    unsigned char c = *p;
    if (c < 0x80) {
      ++p;
      continue;
    }
    int extra;
    char32_t min;
    char32_t cp;
    if ((c & 0xE0) == 0xC0) {
      extra = 1, min = 0x80, cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      extra = 2, min = 0x800, cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      extra = 3, min = 0x10000, cp = c & 0x07;
    } else {
      return false;
    }
    // The lead needs `extra` bytes after it: for E2 80 at the end of the text, 2 bytes remain and
    // `extra` is 2, so it is refused before `p[2]` is read.
    if (end - p <= extra) return false;
    for (int i = 1; i <= extra; ++i) {
      if ((p[i] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (p[i] & 0x3F);
    }
    // The lead tests above check only the bit pattern, so this line refuses what they let through:
    // C0 80 gives 0, below 0x80, and F5 80 80 80 gives 0x140000, past the last code point.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    p += extra + 1;
  }
  return true;
}

}  // namespace vyr
