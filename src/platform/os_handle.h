// The owned operating-system handle of this platform's backend: a file descriptor on
// POSIX, a kernel handle on Windows. Headers hold it so the two backends share them.
#pragma once

#if defined(_WIN32)
#include "base/win32/unique_handle.h"
#else
#include "base/unique_fd.h"
#endif

namespace vyr::platform {

#if defined(_WIN32)
using OwnedHandle = win32::UniqueHandle;
#else
using OwnedHandle = UniqueFd;
#endif

}  // namespace vyr::platform
