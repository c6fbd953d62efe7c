// Windows error codes as I/O-style errors.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/io_error.h"

namespace vyr::win32 {

// From a Windows error code (GetLastError's): the kind follows the code, the message is
// the system's text, prefixed by `context` and ": " when a context is given.
IoError from_win32(std::uint32_t code, std::string_view context = {});
// The same for the calling thread's last error.
IoError last_error(std::string_view context = {});

}  // namespace vyr::win32
