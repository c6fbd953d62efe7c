// Where the Windows tests find the programs they start (their child program,
// tests/platform/win32/child_helper.cpp, and the executables under test): beside the
// running test executable.
#pragma once

#if defined(_WIN32)
#include <windows.h>

#include <string>

#include "base/win32/wide.h"

namespace vyr::testing {

// A program built beside the running test executable.
inline std::string program_beside_tests(std::wstring_view name) {
  wchar_t self[MAX_PATH];
  const DWORD size = GetModuleFileNameW(nullptr, self, MAX_PATH);
  std::wstring path(self, size);
  path.erase(path.find_last_of(L"\\/") + 1);
  return vyr::win32::narrow(path + std::wstring(name));
}

inline std::string child_helper_path() {
  return program_beside_tests(L"vyr_child_helper.exe");
}

}  // namespace vyr::testing
#endif
