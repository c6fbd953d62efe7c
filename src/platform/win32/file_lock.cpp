#include "platform/file_lock.h"

#include <windows.h>

#include <utility>

#include "base/win32/win_error.h"
#include "platform/win32/win_path.h"

namespace vyr::platform {

namespace {

// The whole file, as far as a lock range can reach.
constexpr DWORD kWholeFile = MAXDWORD;

}  // namespace

Result<FileLock> FileLock::open(const std::filesystem::path& path) {
  constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
  OwnedHandle file(CreateFileW(path.c_str(), GENERIC_WRITE, kShareAll, nullptr, OPEN_ALWAYS,
                               FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) return std::unexpected(vyr::win32::last_error(win32::path_text(path)));
  if (GetFileType(file.get()) != FILE_TYPE_DISK) {
    return fail(ErrorKind::InvalidInput, win32::path_text(path) + ": not a regular file");
  }
  return FileLock(std::move(file));
}

// LockFileEx locks belong to the handle, so two FileLocks of one process exclude each
// other just as two processes do.
Result<FileLock::Attempt> FileLock::try_lock() {
  OVERLAPPED whole{};
  if (LockFileEx(fd_.get(), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, kWholeFile,
                 kWholeFile, &whole)) {
    return Attempt::taken;
  }
  const DWORD code = GetLastError();
  if (code == ERROR_LOCK_VIOLATION || code == ERROR_IO_PENDING) return Attempt::held_elsewhere;
  return std::unexpected(vyr::win32::from_win32(code, "lock"));
}

}  // namespace vyr::platform
