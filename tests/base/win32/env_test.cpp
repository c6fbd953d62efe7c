/*
 * Checks the environment lookups and the UTF-16 conversions on Windows. The lookup tests store a
 * wide value with SetEnvironmentVariableW, read it back by its narrow name and compare the UTF-8
 * bytes. The last test needs no variable and calls widen directly.
 */
#include <windows.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "base/env.h"
#include "base/win32/wide.h"

namespace vyr {
namespace {

TEST(EnvVar, WindowsValuesAreReadAsUtf16AndHandedOnAsUtf8) {
  struct Case {
    const wchar_t* value;             // nullptr: unset
    std::optional<std::string> utf8;  // what env_var gives
    std::optional<std::string> raw;   // what env_var_os gives
  };
  const Case cases[] = {
      {L"plain", "plain", "plain"},
      {L"", "", ""},
      {L"caf\u00e9 \u65e5\u672c", "caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC",
       "caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC"},
      {L"\U0001F600", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      // An unpaired surrogate is no Unicode text: not set for env_var, kept raw.
      {L"a\xD800z", std::nullopt, "a\xED\xA0\x80z"},
      {nullptr, std::nullopt, std::nullopt},
  };
  constexpr const wchar_t* kName = L"VYR_TEST_ENV_LOOKUP";
  for (const auto& c : cases) {
    // A null value deletes the variable, so the last row also removes what the rows before it set.
    ASSERT_TRUE(SetEnvironmentVariableW(kName, c.value));
    EXPECT_EQ(env_var("VYR_TEST_ENV_LOOKUP"), c.utf8);
    EXPECT_EQ(env_var_os("VYR_TEST_ENV_LOOKUP"), c.raw);
  }
}

TEST(EnvVar, LongValuesAreReadWhole) {
  const std::wstring value(5000, L'\u00e9');
  ASSERT_TRUE(SetEnvironmentVariableW(L"VYR_TEST_ENV_LONG", value.c_str()));
  auto read = env_var("VYR_TEST_ENV_LONG");
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, win32::narrow(value));
  // Each of the 5000 characters is one UTF-16 unit but two UTF-8 bytes, so a cut value would show
  // here.
  EXPECT_EQ(read->size(), 10000u);
  SetEnvironmentVariableW(L"VYR_TEST_ENV_LONG", nullptr);
}

TEST(Utf16, InvalidUtf8IsRefusedRatherThanReplaced) {
  EXPECT_FALSE(win32::widen("bad \xFF byte"));
  auto good = win32::widen("caf\xC3\xA9");
  ASSERT_TRUE(good);
  EXPECT_EQ(*good, L"caf\u00e9");
}

}  // namespace
}  // namespace vyr
