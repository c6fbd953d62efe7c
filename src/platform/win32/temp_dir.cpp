#include "platform/temp_dir.h"

#include <windows.h>

#include <string>
#include <system_error>
#include <utility>

#include "base/win32/wide.h"
#include "base/win32/win_error.h"
#include "platform/win32/win_path.h"

namespace vyr::platform {

namespace {

// A name taken by someone else is tried again with the next number; this many failures in
// a row mean something other than a name clash.
constexpr int kNameAttempts = 100;

std::wstring unique_suffix(int attempt) {
  LARGE_INTEGER counter{};
  QueryPerformanceCounter(&counter);
  return std::to_wstring(GetCurrentProcessId()) + L"-" +
         std::to_wstring(static_cast<unsigned long long>(counter.QuadPart)) + L"-" +
         std::to_wstring(attempt);
}

}  // namespace

// The user's temporary folder lies in the user's profile, whose permissions admit only
// that user: a folder made inside inherits them.
Result<TempDir> TempDir::create(std::string_view prefix) {
  wchar_t base[MAX_PATH + 1] = {};
  const DWORD length = GetTempPathW(MAX_PATH + 1, base);
  if (length == 0 || length > MAX_PATH) {
    return std::unexpected(vyr::win32::last_error("temporary folder"));
  }
  auto wide_prefix = vyr::win32::widen(prefix);
  if (!wide_prefix) return std::unexpected(std::move(wide_prefix.error()));
  const std::filesystem::path root(std::wstring(base, length));
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    std::filesystem::path candidate = root / (*wide_prefix + unique_suffix(attempt));
    if (CreateDirectoryW(candidate.c_str(), nullptr)) return TempDir(std::move(candidate));
    if (GetLastError() != ERROR_ALREADY_EXISTS) {
      return std::unexpected(vyr::win32::last_error(win32::path_text(candidate)));
    }
  }
  return fail(ErrorKind::Other, "temporary folder: no free name");
}

}  // namespace vyr::platform
