#include "base/env.h"

#include <windows.h>

#include "base/win32/wide.h"

namespace vyr {

// The environment is read in UTF-16, the system's own form; the C run time's narrow copy
// would be in the ANSI code page and lose what it cannot show.
std::optional<std::string> env_var_os(const char* name) {
  auto wide_name = win32::widen(name);
  if (!wide_name) return std::nullopt;
  std::wstring value(64, L'\0');
  for (;;) {
    SetLastError(ERROR_SUCCESS);
    const DWORD needed =
        GetEnvironmentVariableW(wide_name->c_str(), value.data(), static_cast<DWORD>(value.size()));
    if (needed == 0) {
      if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::string();  // set and empty
    }
    if (needed < value.size()) {
      value.resize(needed);
      return win32::narrow(value);
    }
    value.resize(needed);  // includes the terminator: the next call fits
  }
}

}  // namespace vyr
