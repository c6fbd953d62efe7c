// Telling wine from Windows in the Windows test tree, so a test of a feature wine lacks
// skips with a message naming the gap instead of passing without checking anything.
#pragma once

#if defined(_WIN32)
#include <windows.h>

#include <optional>
#include <string>

namespace vyr::testing {

// wine's version when running under wine (ntdll exports wine_get_version there only).
inline std::optional<std::string> wine_version() {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  if (ntdll == nullptr) return std::nullopt;
  using GetVersion = const char*(CDECL*)();
  auto get = reinterpret_cast<GetVersion>(
      reinterpret_cast<void*>(GetProcAddress(ntdll, "wine_get_version")));
  if (get == nullptr) return std::nullopt;
  return std::string(get());
}

}  // namespace vyr::testing

// Skips the current test under wine, naming what wine lacks.
#define VYR_SKIP_UNDER_WINE(gap)                                                      \
  do {                                                                                \
    if (auto wine = ::vyr::testing::wine_version()) {                                 \
      GTEST_SKIP() << "wine " << *wine << " lacks " << (gap) << "; not checked here"; \
    }                                                                                 \
  } while (false)

#endif
