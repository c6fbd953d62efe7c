// Environment lookup, UTF-8 validity, the Unicode character rules and the small ASCII text
// helpers.
#include <stdlib.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "base/env.h"
#include "base/text.h"
#include "base/unicode.h"

namespace vyr {
namespace {

using namespace std::string_view_literals;

TEST(Utf8, ValidityTable) {
  struct Case {
    std::string_view text;
    bool valid;
    const char* why;
  };
  // The refused rows sit close to accepted ones. F4 8F BF BF decodes to 10FFFF and passes, while
  // F4 90 80 80 would be 110000; C0 AF and E0 80 AF both spell 2F in more bytes than it needs. The
  // sv suffix stores the length, so the text with a leading NUL keeps its seven bytes.
  const Case cases[] = {
      {""sv, true, "empty"},
      {"plain ascii"sv, true, "ascii"},
      {"\0inside"sv, true, "NUL is a character"},
      {"caf\xC3\xA9"sv, true, "two bytes"},
      {"\xE2\x82\xAC"sv, true, "three bytes"},
      {"\xF0\x9F\x98\x80"sv, true, "four bytes"},
      {"\xEF\xBF\xBF"sv, true, "U+FFFF"},
      {"\xF4\x8F\xBF\xBF"sv, true, "U+10FFFF, the last"},
      {"\xC3"sv, false, "cut after the lead byte"},
      {"\xE2\x82"sv, false, "cut inside three bytes"},
      {"\xF0\x9F\x98"sv, false, "cut inside four bytes"},
      {"\x80"sv, false, "lone continuation"},
      {"\xC3\x28"sv, false, "lead byte without continuation"},
      {"\xC0\xAF"sv, false, "overlong two bytes"},
      {"\xC1\xBF"sv, false, "overlong two bytes, highest"},
      {"\xE0\x80\xAF"sv, false, "overlong three bytes"},
      {"\xF0\x8F\xBF\xBF"sv, false, "overlong four bytes"},
      {"\xED\xA0\x80"sv, false, "surrogate D800"},
      {"\xED\xBF\xBF"sv, false, "surrogate DFFF"},
      {"\xF4\x90\x80\x80"sv, false, "above U+10FFFF"},
      {"\xF5\x80\x80\x80"sv, false, "lead byte F5"},
      {"\xF8\x88\x80\x80\x80"sv, false, "five-byte form"},
      {"\xFF"sv, false, "byte FF"},
      {"ok\xC3\xA9\xE2"sv, false, "good then cut at the end"},
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid_utf8(c.text), c.valid) << c.why;
}

// A POSIX value is any bytes; Windows values are UTF-16, tested in win32/env_test.cpp.
#if !defined(_WIN32)
TEST(EnvVar, OnlyValidUtf8CountsAsSetButTheRawLookupSeesAnyBytes) {
  struct Case {
    const char* value;  // nullptr: unset
    // Whether env_var reports a value. The empty string counts as set.
    bool counts;
  };
  const Case cases[] = {
      {"plain", true},          {"", true},       {"caf\xC3\xA9", true},
      {"bad \xFF byte", false}, {nullptr, false},
  };
  constexpr const char* kName = "VYR_TEST_ENV_LOOKUP";
  for (const auto& c : cases) {
    // The rows share one name, so each must replace what the row before left: the 1 tells setenv
    // to overwrite, and the null row has to unset the name.
    if (c.value) {
      ::setenv(kName, c.value, 1);
    } else {
      ::unsetenv(kName);
    }
    auto value = env_var(kName);
    EXPECT_EQ(value.has_value(), c.counts) << (c.value ? c.value : "unset");
    if (c.counts) {
      EXPECT_EQ(*value, c.value);
    }
    // This tells an unset variable from an undecodable one: for the value with the FF byte env_var
    // is empty, but env_var_os still returns the same bytes.
    auto raw = env_var_os(kName);
    EXPECT_EQ(raw.has_value(), c.value != nullptr);
    if (c.value) {
      EXPECT_EQ(*raw, c.value);
    }
  }
  ::unsetenv(kName);
}
#endif

TEST(TrimUnicode, TrimsTheWholeWhiteSpaceSetAndNothingElse) {
  struct Case {
    std::string_view text;
    std::string_view trimmed;
    const char* why;
  };
  // Several rows put one white space character before the x and another behind it, so both
  // directions are tested. Hair space E2 80 8A and zero width space E2 80 8B differ only in the
  // last byte, yet the first goes and the second stays. In the last row the plain space is trimmed
  // and the unfinished E2 80 stops the scan.
  const Case cases[] = {
      {""sv, ""sv, "empty"},
      {" \t\n\v\f\r"sv, ""sv, "only ASCII space"},
      {"  a b  "sv, "a b"sv, "inner space stays"},
      {"\xC2\x85x\xC2\xA0"sv, "x"sv, "next line, no-break space"},
      {"\xE1\x9A\x80x\xE2\x80\x80"sv, "x"sv, "ogham mark, en quad"},
      {"\xE2\x80\x8Ax\xE2\x80\xA8"sv, "x"sv, "hair space, line separator"},
      {"\xE2\x80\xA9x\xE2\x80\xAF"sv, "x"sv, "paragraph separator, narrow no-break"},
      {"\xE2\x81\x9Fx\xE3\x80\x80"sv, "x"sv, "medium math space, ideographic space"},
      {"\xE2\x80\x8Bx\xE2\x80\x8B"sv, "\xE2\x80\x8Bx\xE2\x80\x8B"sv, "zero width space is not"},
      {"\xEF\xBB\xBFx"sv, "\xEF\xBB\xBFx"sv, "byte order mark is not"},
      {"\x1C x \x1F"sv, "\x1C x \x1F"sv, "separators 1C..1F are not"},
      {"\xE1\xA0\x8Ex"sv, "\xE1\xA0\x8Ex"sv, "mongolian vowel separator is not"},
      {" \xFF "sv, "\xFF"sv, "invalid bytes stop the trim"},
      {"\xE2\x80 "sv, "\xE2\x80"sv, "a cut sequence is not space"},
  };
  for (const auto& c : cases) EXPECT_EQ(trim_unicode(c.text), c.trimmed) << c.why;
}

TEST(LeadingWhiteSpace, MeasuresOneWhiteSpaceCharacterAtTheFront) {
  struct Case {
    std::string_view text;
    // Counted in bytes, not characters: 2 for a no-break space, 3 for an ideographic one, 0 when
    // the front is not white space. Two plain spaces still give 1, so a caller that wants the
    // whole run has to call again.
    std::size_t length;
  };
  const Case cases[] = {
      {""sv, 0},          {"\tx"sv, 1},          {"  "sv, 1},
      {"\xC2\xA0x"sv, 2}, {"\xE3\x80\x80"sv, 3}, {"\xE2\x80\x8B"sv, 0},
      {"x "sv, 0},        {"\xE2\x80"sv, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(leading_white_space(c.text), c.length) << c.text;
}

TEST(DecodeUtf8Front, DecodesOneCharacterOrNothing) {
  struct Case {
    std::string_view text;
    std::optional<char32_t> code;
    std::size_t length;
  };
  // C3 A9 gives 3 shifted left by 6 plus 29 hex, which is E9; the z after it is not counted, so
  // the length is 2.
  const Case cases[] = {
      {"a"sv, U'a', 1},
      {"\xC3\xA9z"sv, U'\u00E9', 2},
      {"\xE2\x80\xA8"sv, U'\u2028', 3},
      {"\xF4\x8F\xBF\xBF"sv, U'\U0010FFFF', 4},
      {""sv, std::nullopt, 0},
      {"\xC0\xAF"sv, std::nullopt, 0},
      {"\xED\xA0\x80"sv, std::nullopt, 0},
      {"\xF4\x90\x80\x80"sv, std::nullopt, 0},
      {"\xE2\x80"sv, std::nullopt, 0},
      {"\x80"sv, std::nullopt, 0},
  };
  for (const auto& c : cases) {
    auto got = decode_utf8_front(c.text);
    // A fatal check, because the comparisons below read c.code, which holds nothing in the
    // refusing rows.
    ASSERT_EQ(got.has_value(), c.code.has_value()) << c.text;
    if (got) {
      EXPECT_EQ(got->code, *c.code);
      EXPECT_EQ(got->length, c.length);
    }
  }
}

TEST(IsPrintable, RefusesControlsFormatSeparatorsPrivateUseSurrogatesAndUnassigned) {
  struct Case {
    char32_t code;
    bool printable;
    const char* why;
  };
  // Of the space separators here only the plain space passes; A0 and 3000 are refused. D800 is
  // written as a number since a character literal cannot name a surrogate.
  const Case cases[] = {
      {U' ', true, "the plain space"},
      {U'a', true, "a letter"},
      {U'\u00E9', true, "a Latin-1 letter"},
      {U'\u20AC', true, "the euro sign"},
      {U'\u0301', true, "a combining mark"},
      {U'\U0001F600', true, "an emoji"},
      {U'\uFFFD', true, "the replacement character"},
      {0x00, false, "NUL"},
      {0x1B, false, "escape"},
      {0x7F, false, "delete"},
      {0x85, false, "a C1 control"},
      {0xA0, false, "no-break space (Zs)"},
      {0xAD, false, "soft hyphen (Cf)"},
      {0x200B, false, "zero width space (Cf)"},
      {0x2028, false, "line separator (Zl)"},
      {0x2029, false, "paragraph separator (Zp)"},
      {0x3000, false, "ideographic space (Zs)"},
      {0xFEFF, false, "byte order mark (Cf)"},
      {0xD800, false, "a surrogate"},
      {0xE000, false, "private use"},
      {0x10FFFD, false, "supplementary private use"},
      {0x0378, false, "unassigned"},
      {0xFFFF, false, "a noncharacter"},
      {0x10FFFF, false, "the last code point"},
  };
  for (const auto& c : cases) EXPECT_EQ(is_printable(c.code), c.printable) << c.why;
}

TEST(SimpleCaseFold, FoldsEveryScriptNotOnlyAscii) {
  struct Case {
    char32_t code;
    char32_t folded;
    const char* why;
  };
  // A simple fold maps one code point to one code point, so capital sharp s becomes DF and not the
  // two letters of its full fold. Capital and final sigma both land on 3C3, which makes them equal
  // once folded. The encoded length may change: the Kelvin sign takes three bytes, its k one.
  const Case cases[] = {
      {U'A', U'a', "ASCII"},
      {U'a', U'a', "already folded"},
      {U'1', U'1', "not a letter"},
      {U'\u00C5', U'\u00E5', "A with ring"},
      {U'\u0100', U'\u0101', "alternating pairs"},
      {U'\u0178', U'\u00FF', "Y with diaeresis folds down"},
      {U'\u03A3', U'\u03C3', "capital sigma"},
      {U'\u03C2', U'\u03C3', "final sigma"},
      {U'\u0414', U'\u0434', "Cyrillic"},
      {U'\u212A', U'k', "Kelvin sign"},
      {U'\u2126', U'\u03C9', "Ohm sign"},
      {U'\u1E9E', U'\u00DF', "capital sharp s (simple, not full)"},
      {U'\u0130', U'\u0130', "dotted capital I has only a full or Turkic fold"},
      {U'\u24B6', U'\u24D0', "circled letter"},
      {U'\U00010400', U'\U00010428', "Deseret"},
  };
  for (const auto& c : cases) EXPECT_EQ(simple_case_fold(c.code), c.folded) << c.why;
}

TEST(EqualCaseFolded, ComparesWholeTextsAfterFolding) {
  struct Case {
    std::string_view a;
    std::string_view b;
    bool equal;
  };
  // Each side needs a position of its own, as the Kelvin sign row matches three bytes with one;
  // comparing lengths first would refuse it. A stray C5 read as Latin-1 would fold to E5 and
  // match. The last row's literals are split after FF because the hex escape would otherwise take
  // the b as a further digit.
  const Case cases[] = {
      {"Path"sv, "PATH"sv, true},
      {""sv, ""sv, true},
      {"path"sv, "paths"sv, false},
      {"\xC3\x84RGER"sv, "\xC3\xA4rger"sv, true},  // Ä and ä
      {"\xD0\x94OM"sv, "\xD0\xB4om"sv, true},      // Cyrillic Д and д
      {"\xE2\x84\xAA"sv, "k"sv, true},             // Kelvin sign against k: lengths differ
      {"\xCE\xA3"sv, "\xCF\x82"sv, true},          // capital and final sigma
      {"\xC3\x84"sv, "A"sv, false},                // no stripping of accents
      {"\xC5"sv, "\xE5"sv, false},                 // stray bytes are not letters
      {"\xC5"sv, "\xC3\x85"sv, false},             // a stray byte is not its Latin-1 letter
      {"a\xFF"
       "b"sv,
       "A\xFF"
       "B"sv,
       true},  // stray bytes equal themselves
  };
  for (const auto& c : cases)
    EXPECT_EQ(equal_case_folded(c.a, c.b), c.equal) << c.a << " / " << c.b;
}

TEST(AsciiLower, FoldsOnlyTheAsciiCapitals) {
  // The characters @ and [ stand just outside A to Z. A range one too wide would add 20 hex to
  // them, turning @ into a backtick and [ into {.
  EXPECT_EQ(ascii_lower("PATHEXT .Cmd z@[`"), "pathext .cmd z@[`");
  // The bytes of a UTF-8 capital are left alone, so the text stays valid.
  EXPECT_EQ(ascii_lower("\xC3\x89T\xC3\x89"sv), "\xC3\x89t\xC3\x89");
}

TEST(Split, KeepsEveryPieceBetweenSeparatorsEmptyOnesIncluded) {
  using Pieces = std::vector<std::string_view>;
  struct Case {
    std::string_view text;
    Pieces pieces;
  };
  // A text with n separators gives n + 1 pieces: three bars in the last row give four, and the
  // empty text gives one empty piece, not an empty list.
  const Case cases[] = {
      {""sv, {""}},
      {"a"sv, {"a"}},
      {"a|b|c"sv, {"a", "b", "c"}},
      {"|a||"sv, {"", "a", "", ""}},
  };
  for (const auto& c : cases) EXPECT_EQ(split(c.text, '|'), c.pieces) << c.text;
}

TEST(ParseU64, TakesDigitsWithOneOptionalPlusAndNothingElse) {
  struct Case {
    std::string_view text;
    std::optional<std::uint64_t> value;
  };
  // The largest 64-bit value parses, and the next one up is refused instead of wrapping to 0.
  // Leading zeros stay decimal, so 007 is 7.
  const Case cases[] = {
      {"0"sv, 0},
      {"42"sv, 42},
      {"+42"sv, 42},
      {"007"sv, 7},
      {"18446744073709551615"sv, 18446744073709551615ull},
      {"18446744073709551616"sv, std::nullopt},
      {""sv, std::nullopt},
      {"+"sv, std::nullopt},
      {"++1"sv, std::nullopt},
      {"-1"sv, std::nullopt},
      {"+-1"sv, std::nullopt},
      {" 1"sv, std::nullopt},
      {"1 "sv, std::nullopt},
      {"1x"sv, std::nullopt},
      {"0x10"sv, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_u64(c.text), c.value) << c.text;
    // The digits-only form agrees except that it refuses the sign.
    const auto digits = c.text.starts_with('+') ? std::nullopt : c.value;
    // For +42 the first parser gives 42 and this one gives nothing; + and ++1 are refused by both.
    EXPECT_EQ(parse_digits_u64(c.text), digits) << c.text;
  }
}

}  // namespace
}  // namespace vyr
