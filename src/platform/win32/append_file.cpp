/*
 * Keeps one handle on a disk file that is read whole from its start and grown at its end. No
 * method relies on the handle's file position: reads carry their own offset, appends ask for the
 * current end, and truncation names a length. An append may take fewer bytes than given, so its
 * returned count matters.
 */
#include "platform/append_file.h"

#include <windows.h>

#include <algorithm>
#include <limits>
#include <utility>

#include "base/win32/win_error.h"
#include "platform/win32/win_path.h"

namespace vyr::platform {

using vyr::win32::last_error;

Result<AppendFile> AppendFile::open(const std::filesystem::path& path) {
  constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
  OwnedHandle file(CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, kShareAll, nullptr,
                               OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) return std::unexpected(last_error(win32::path_text(path)));
  // Checked after the open, since a device name such as NUL opens without error too.
  if (GetFileType(file.get()) != FILE_TYPE_DISK) {
    return fail(ErrorKind::InvalidInput, win32::path_text(path) + ": not a regular file");
  }
  return AppendFile(std::move(file));
}

Result<std::string> AppendFile::read_all() {
  std::string out;
  char buf[16384];
  for (std::uint64_t offset = 0;;) {
    // Each read names its offset, so reading never moves where appends go.
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(offset);
    // The offset is split into halves: 0x100004000 becomes OffsetHigh 1 and Offset 0x4000.
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    DWORD got = 0;
    if (!ReadFile(fd_.get(), buf, sizeof buf, &got, &at)) {
      // A read with an explicit offset at the end fails with this code instead of returning zero
      // bytes; an empty file stops here on its first pass.
      if (GetLastError() == ERROR_HANDLE_EOF) break;
      return std::unexpected(last_error("read"));
    }
    if (got == 0) break;
    out.append(buf, got);
    offset += got;
  }
  return out;
}

Result<std::uint64_t> AppendFile::size() {
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(fd_.get(), &size)) return std::unexpected(last_error("size"));
  return static_cast<std::uint64_t>(size.QuadPart);
}

Result<std::size_t> AppendFile::append_once(std::span<const char> bytes) {
  // An offset of all ones asks WriteFile to write at the current end of the file.
  OVERLAPPED at_end{};
  at_end.Offset = MAXDWORD;
  at_end.OffsetHigh = MAXDWORD;
  const auto size =
      static_cast<DWORD>(std::min<std::size_t>(bytes.size(), std::numeric_limits<DWORD>::max()));
  DWORD written = 0;
  if (!WriteFile(fd_.get(), bytes.data(), size, &written, &at_end)) {
    return std::unexpected(last_error("append"));
  }
  return written;
}

// Sets the end by length, without moving a file pointer first; a length beyond the current end
// extends the file.
Status AppendFile::truncate(std::uint64_t length) {
  FILE_END_OF_FILE_INFO end{};
  end.EndOfFile.QuadPart = static_cast<LONGLONG>(length);
  if (SetFileInformationByHandle(fd_.get(), FileEndOfFileInfo, &end, sizeof end)) return {};
  return std::unexpected(last_error("truncate"));
}

Status AppendFile::sync() {
  if (FlushFileBuffers(fd_.get())) return {};
  return std::unexpected(last_error("flush"));
}

}  // namespace vyr::platform
