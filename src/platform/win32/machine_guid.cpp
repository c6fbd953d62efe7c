#include "platform/machine_guid.h"

#include <windows.h>

#include <algorithm>

#include "base/unicode.h"
#include "base/win32/wide.h"

namespace vyr::platform {

namespace {

// The key every Windows installation keeps its machine GUID under; a GUID's text is 38
// units, and a value that does not fit this buffer is not one.
constexpr const wchar_t* kCryptographyKey = L"SOFTWARE\\Microsoft\\Cryptography";
constexpr const wchar_t* kMachineGuidValue = L"MachineGuid";
constexpr std::size_t kBufferUnits = 128;

}  // namespace

// Windows keeps the identifier in the registry, not in a file.
std::span<const std::filesystem::path> machine_guid_files() {
  return {};
}

std::optional<std::string> machine_guid() {
  wchar_t buffer[kBufferUnits] = {};
  DWORD bytes = sizeof buffer;
  if (RegGetValueW(HKEY_LOCAL_MACHINE, kCryptographyKey, kMachineGuidValue, RRF_RT_REG_SZ, nullptr,
                   buffer, &bytes) != ERROR_SUCCESS) {
    return std::nullopt;
  }
  // The count includes the terminating NUL.
  const std::size_t units =
      bytes < sizeof(wchar_t) ? 0 : std::min<std::size_t>(bytes / 2 - 1, kBufferUnits);
  const std::string text =
      vyr::win32::narrow(std::wstring_view(buffer, units), vyr::win32::LoneSurrogate::Replace);
  std::string_view trimmed = trim_unicode(text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

}  // namespace vyr::platform
