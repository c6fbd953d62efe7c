// Paths at the Windows API boundary.
#pragma once

#include <filesystem>
#include <string>

#include "base/win32/wide.h"

namespace vyr::platform::win32 {

using vyr::win32::narrow;
using vyr::win32::widen;

// A path as UTF-8 for messages. The path's own text is UTF-16 on Windows; its narrow
// `string()` would throw for a name outside the ANSI code page.
inline std::string path_text(const std::filesystem::path& path) {
  return narrow(path.native());
}

}  // namespace vyr::platform::win32
