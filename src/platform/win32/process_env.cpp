#include "platform/process_env.h"

#include <windows.h>

#include "base/win32/wide.h"
#include "base/win32/win_error.h"

namespace vyr::platform {

// Set in the process's UTF-16 block, which both the environment lookup here and every
// child we start read; the C run time's narrow copy is not used.
Status set_env_var(const char* name, const std::string& value) {
  auto wide_name = vyr::win32::widen(name);
  if (!wide_name) return std::unexpected(std::move(wide_name.error()));
  auto wide_value = vyr::win32::widen(value);
  if (!wide_value) return std::unexpected(std::move(wide_value.error()));
  if (SetEnvironmentVariableW(wide_name->c_str(), wide_value->c_str())) return {};
  return std::unexpected(vyr::win32::last_error(name));
}

}  // namespace vyr::platform
