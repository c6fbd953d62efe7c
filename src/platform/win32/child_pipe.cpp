/*
 * Builds a one-way pipe by creating a named pipe's server end and at once opening its client end
 * in this same process, and opens the null device for streams that get no pipe. The caller owns
 * the returned handles; on a failure part way, those already opened close themselves.
 */
#include "platform/win32/child_pipe.h"

#include <windows.h>

#include <atomic>
#include <string>

#include "base/win32/win_error.h"
#include "platform/win32/owner_only.h"

namespace vyr::platform::win32 {

using vyr::win32::last_error;
using vyr::win32::UniqueHandle;

namespace {

// A hint for the kernel's buffer per direction, as large as a POSIX pipe's.
constexpr DWORD kChildPipeBufferBytes = 64 * 1024;

// The process id separates running processes and the counter separates calls within one: process
// 812 gets names ending in 812-0, then 812-1. Relaxed order is enough, as only the number's
// uniqueness matters.
std::wstring fresh_pipe_name() {
  static std::atomic<std::uint64_t> next{0};
  return L"\\\\.\\pipe\\vyr-child-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
         std::to_wstring(next.fetch_add(1, std::memory_order_relaxed));
}

}  // namespace

Result<ChildPipe> make_child_pipe(PipeFlow flow) {
  auto security = OwnerOnly::make();
  if (!security) return std::unexpected(security.error());
  SECURITY_ATTRIBUTES owner_only = security->attributes();
  const std::wstring name = fresh_pipe_name();
  const bool to_child = flow == PipeFlow::ToChild;
  // Direction is seen from our end: ToChild makes it write-only, so the child's end below opens
  // for reading. The first-instance flag makes creation fail if the name already exists, rather
  // than join another's pipe.
  const DWORD open_mode = (to_child ? PIPE_ACCESS_OUTBOUND : PIPE_ACCESS_INBOUND) |
                          FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE;
  const DWORD pipe_mode =
      PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS;
  UniqueHandle ours(CreateNamedPipeW(name.c_str(), open_mode, pipe_mode, 1, kChildPipeBufferBytes,
                                     kChildPipeBufferBytes, 0, &owner_only));
  if (!ours) return std::unexpected(last_error("child pipe"));

  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  // Without the overlapped flag, reads and writes on this end block.
  UniqueHandle theirs(CreateFileW(name.c_str(), to_child ? GENERIC_READ : GENERIC_WRITE, 0,
                                  &inherit, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!theirs) return std::unexpected(last_error("child pipe end"));
  // The pipe has one instance, so this open, having succeeded, is its one client: a
  // process that tried to come first would have left us none.
  return ChildPipe{std::move(ours), std::move(theirs)};
}

// A child reading this handle meets end of file at once; what it writes is discarded.
Result<UniqueHandle> inheritable_null(bool for_writing) {
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  UniqueHandle null(CreateFileW(L"NUL", for_writing ? GENERIC_WRITE : GENERIC_READ,
                                FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!null) return std::unexpected(last_error("NUL"));
  return null;
}

}  // namespace vyr::platform::win32
