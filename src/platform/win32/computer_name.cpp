#include "platform/computer_name.h"

#include <windows.h>

#include "base/win32/wide.h"

namespace vyr::platform {

// The NetBIOS name, as COMPUTERNAME gives it to every process.
std::optional<std::string> node_name() {
  wchar_t name[MAX_COMPUTERNAME_LENGTH + 1] = {};
  DWORD length = MAX_COMPUTERNAME_LENGTH + 1;
  if (!GetComputerNameW(name, &length)) return std::nullopt;
  return vyr::win32::narrow(std::wstring_view(name, length));
}

}  // namespace vyr::platform
