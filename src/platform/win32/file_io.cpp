#include "platform/file_io.h"

#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <utility>

#include "base/win32/win_error.h"
#include "platform/win32/owner_only.h"
#include "platform/win32/win_path.h"

namespace vyr::platform {

namespace {

using vyr::win32::from_win32;
using win32::Guarded;
using win32::OwnerOnly;
using win32::path_text;

// Other openers may read, write, rename or delete the file while we hold it: the store
// replaces files that readers may have open, and a narrower share mode would turn those
// renames into sharing violations.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
// One ReadFile or WriteFile call moves at most a DWORD's worth of bytes.
constexpr std::size_t kLargestCall = std::numeric_limits<DWORD>::max();

IoError path_error(DWORD code, const Path& path) {
  return from_win32(code, path_text(path));
}

// Only files on a disk are read or written here; a pipe or device under a file's name
// would block the caller or never end. A folder does not open without backup semantics.
Status require_disk_file(HANDLE file, const Path& path) {
  if (GetFileType(file) == FILE_TYPE_DISK) return {};
  return fail(ErrorKind::InvalidInput, path_text(path) + ": not a regular file");
}

// Private access: an owner-only descriptor, given to a file or folder as it is made, so no
// other user can open it even for a moment. What its folder would pass on cannot be relied
// on: a folder named by the user or an environment variable may lie anywhere and admit
// anyone. Shared access: no descriptor; the new object takes what its folder passes on.
Result<std::optional<OwnerOnly>> security_for(Access access, Guarded guarded) {
  if (access == Access::Shared) return std::nullopt;
  auto made = OwnerOnly::make(guarded);
  if (!made) return std::unexpected(std::move(made.error()));
  return std::optional<OwnerOnly>(std::move(*made));
}

// Opens or creates a disk file. With an owner-only descriptor, a file that was already
// there (which keeps its own entries whatever a creation asks for) gets the descriptor
// too, as a leftover from an earlier run may admit others; one another user owns is
// refused, as no descriptor of ours would keep it from its owner, and left as it was (a
// truncating open cuts the file only once it is known to be ours).
Result<OwnedHandle> open_file(const Path& path, DWORD access, DWORD disposition,
                              const std::optional<OwnerOnly>& owner_only = std::nullopt) {
  SECURITY_ATTRIBUTES security{};
  const bool truncate_when_ours = owner_only && disposition == CREATE_ALWAYS;
  if (owner_only) {
    security = owner_only->attributes();
    access |= READ_CONTROL | WRITE_DAC;
  }
  OwnedHandle file(CreateFileW(path.c_str(), access, kShareAll, owner_only ? &security : nullptr,
                               truncate_when_ours ? OPEN_ALWAYS : disposition,
                               FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) return std::unexpected(path_error(GetLastError(), path));
  // CREATE_ALWAYS and OPEN_ALWAYS tell an existing file this way.
  const bool existed = GetLastError() == ERROR_ALREADY_EXISTS;
  if (auto disk = require_disk_file(file.get(), path); !disk) {
    return std::unexpected(std::move(disk.error()));
  }
  if (owner_only && existed) {
    if (auto tightened = owner_only->apply_to(file.get(), path_text(path)); !tightened) {
      return std::unexpected(std::move(tightened.error()));
    }
    if (truncate_when_ours && !SetEndOfFile(file.get())) {
      return std::unexpected(path_error(GetLastError(), path));
    }
  }
  return file;
}

Result<std::size_t> write_once(HANDLE file, std::span<const std::uint8_t> bytes) {
  DWORD written = 0;
  const auto size = static_cast<DWORD>(std::min(bytes.size(), kLargestCall));
  if (!WriteFile(file, bytes.data(), size, &written, nullptr)) {
    return std::unexpected(vyr::win32::last_error("write"));
  }
  return written;
}

}  // namespace

Result<std::string> read_file(const Path& path) {
  auto file = open_file(path, GENERIC_READ, OPEN_EXISTING);
  if (!file) return std::unexpected(std::move(file.error()));
  std::string out;
  char buf[16384];
  for (;;) {
    DWORD got = 0;
    if (!ReadFile(file->get(), buf, sizeof buf, &got, nullptr)) {
      return std::unexpected(path_error(GetLastError(), path));
    }
    if (got == 0) break;
    out.append(buf, got);
  }
  return out;
}

Status write_file(const Path& path, std::span<const std::uint8_t> bytes, Access access) {
  auto security = security_for(access, Guarded::File);
  if (!security) return std::unexpected(std::move(security.error()));
  auto file = open_file(path, GENERIC_WRITE, CREATE_ALWAYS, *security);
  if (!file) return std::unexpected(std::move(file.error()));
  while (!bytes.empty()) {
    auto written = write_once(file->get(), bytes);
    if (!written) return std::unexpected(std::move(written.error()));
    if (*written == 0) return fail(ErrorKind::WriteZero, "failed to write whole buffer");
    bytes = bytes.subspan(*written);
  }
  // CloseHandle reports no late write errors on Windows; the data is with the cache.
  return {};
}

std::expected<void, OsFailure> rename_over(const Path& from, const Path& to) {
  if (MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING)) return {};
  const DWORD code = GetLastError();
  return std::unexpected(
      OsFailure{path_error(code, to), OsErrorCode{OsErrorCode::System::Windows, code}});
}

Status remove_file(const Path& path) {
  if (DeleteFileW(path.c_str())) return {};
  return std::unexpected(path_error(GetLastError(), path));
}

// A folder that is already there is left as it is, as on POSIX: what is made inside it
// with private access is owner-only on its own.
Result<bool> make_dir(const Path& path, Access access) {
  auto security = security_for(access, Guarded::Folder);
  if (!security) return std::unexpected(std::move(security.error()));
  SECURITY_ATTRIBUTES owner_only{};
  if (*security) owner_only = (*security)->attributes();
  if (CreateDirectoryW(path.c_str(), *security ? &owner_only : nullptr)) return true;
  const DWORD code = GetLastError();
  if (code == ERROR_ALREADY_EXISTS) {
    const DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
      return false;
    }
    return fail(ErrorKind::Other, path_text(path) + ": exists and is not a folder");
  }
  return std::unexpected(path_error(code, path));
}

Result<File> File::open(const Path& path, FileMode mode, Access access) {
  auto security = security_for(access, Guarded::File);
  if (!security) return std::unexpected(std::move(security.error()));
  // Append-only access makes every write land at the current end, as O_APPEND does.
  const bool append = mode == FileMode::Append;
  auto file = open_file(path, append ? FILE_APPEND_DATA | SYNCHRONIZE : GENERIC_WRITE,
                        append ? OPEN_ALWAYS : CREATE_ALWAYS, *security);
  if (!file) return std::unexpected(std::move(file.error()));
  return File(std::move(*file));
}

Result<std::size_t> File::write_some(std::span<const std::uint8_t> bytes) {
  return write_once(fd_.get(), bytes);
}

Status File::sync() {
  if (FlushFileBuffers(fd_.get())) return {};
  return std::unexpected(vyr::win32::last_error("flush"));
}

}  // namespace vyr::platform
