/*
 * Closes a held handle; reset calls this only for non-null ones.
 */
#include "base/win32/unique_handle.h"

#include <windows.h>

namespace vyr::win32 {

void UniqueHandle::close(Handle handle) noexcept {
  CloseHandle(handle);
}

}  // namespace vyr::win32
