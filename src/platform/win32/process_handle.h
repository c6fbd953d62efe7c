// A child process reached through its process handle: shared by the child's owner, its
// killers and its exit watches.
#pragma once

#include <windows.h>

#include <cstdint>

#include "base/io_error.h"
#include "base/win32/unique_handle.h"
#include "base/win32/win_error.h"
#include "platform/pty.h"

namespace vyr::platform::detail {

class ProcessHandle {
 public:
  explicit ProcessHandle(vyr::win32::UniqueHandle process) : process_(std::move(process)) {}

  HANDLE handle() const { return process_.get(); }

  Status kill() {
    if (TerminateProcess(process_.get(), kKilledExitCode)) return {};
    return std::unexpected(vyr::win32::last_error("kill"));
  }

  Result<std::uint32_t> wait() {
    if (WaitForSingleObject(process_.get(), INFINITE) != WAIT_OBJECT_0) {
      return std::unexpected(vyr::win32::last_error("wait"));
    }
    return exit_code();
  }

  // Only once the process has ended.
  Result<std::uint32_t> exit_code() {
    DWORD code = 0;
    if (!GetExitCodeProcess(process_.get(), &code)) {
      return std::unexpected(vyr::win32::last_error("exit code"));
    }
    return static_cast<std::uint32_t>(code);
  }

 private:
  vyr::win32::UniqueHandle process_;
};

}  // namespace vyr::platform::detail
