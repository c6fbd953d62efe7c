/*
 * Turns file and folder operations into system calls whose failures come back as errors, mostly
 * naming the path. The whole-file read and write open the path without blocking, check the open
 * descriptor for a regular file, and then loop until all bytes are moved. `File` instead keeps its
 * descriptor open across calls, leaving repeated writes and the sync to its caller. The modes
 * given at creation are upper bounds that the process's umask may narrow.
 */
#include "platform/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <utility>

namespace vyr::platform {

namespace {

constexpr mode_t kSharedFileMode = 0666;
constexpr mode_t kPrivateFileMode = 0600;
constexpr mode_t kSharedDirMode = 0777;
constexpr mode_t kPrivateDirMode = 0700;

IoError errno_error(int err, const Path& path) {
  return IoError::from_errno(err, path.string());
}

Status write_everything(int fd, std::span<const std::uint8_t> bytes, const Path& path) {
  while (!bytes.empty()) {
    // A write may take only part: if 3000 of 5000 bytes go out, the next turn offers the last
    // 2000.
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno_error(errno, path));
    }
    if (n == 0) return fail(ErrorKind::WriteZero, "failed to write whole buffer");
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

// Only regular files are read or written here. The files live in folders other processes
// can write to, and a FIFO or a device in a file's place would otherwise block the caller
// (opening a FIFO waits for its other end) or never reach end of file; the non-blocking
// open keeps the open itself from waiting.
Status require_regular(int fd, const Path& path) {
  struct stat st {};
  // Checks the open descriptor rather than the path, so the file checked is the one used even if
  // the path is replaced meanwhile.
  if (::fstat(fd, &st) != 0) return std::unexpected(errno_error(errno, path));
  if (!S_ISREG(st.st_mode))
    return fail(ErrorKind::InvalidInput, path.string() + ": not a regular file");
  return {};
}

}  // namespace

Result<std::string> read_file(const Path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) return std::unexpected(errno_error(errno, path));
  if (auto regular = require_regular(fd.get(), path); !regular) {
    return std::unexpected(std::move(regular.error()));
  }
  std::string out;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno_error(errno, path));
    }
    // Only a read of 0 ends the loop; a short read merely adds what came.
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

Status write_file(const Path& path, std::span<const std::uint8_t> bytes, Access access) {
  mode_t mode = access == Access::Private ? kPrivateFileMode : kSharedFileMode;
  // A FIFO without a reader fails this open at once. The file is emptied here, so a later failure
  // leaves it empty or partly written.
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NONBLOCK, mode));
  if (fd.get() < 0) return std::unexpected(errno_error(errno, path));
  if (auto regular = require_regular(fd.get(), path); !regular) return regular;
  // A leftover file from an earlier run keeps its old mode through O_CREAT.
  if (access == Access::Private && ::fchmod(fd.get(), kPrivateFileMode) != 0) {
    return std::unexpected(errno_error(errno, path));
  }
  if (auto written = write_everything(fd.get(), bytes, path); !written) return written;
  // Closed by hand because a file system may report a failed write only at close, and a destructor
  // could not return that.
  if (int err = fd.close_now(); err != 0) return std::unexpected(errno_error(err, path));
  return {};
}

std::expected<void, OsFailure> rename_over(const Path& from, const Path& to) {
  if (::rename(from.c_str(), to.c_str()) == 0) return {};
  // Saved first, as building the error's text could change errno before the code is stored.
  int err = errno;
  return std::unexpected(
      OsFailure{errno_error(err, to), OsErrorCode{OsErrorCode::System::Posix, err}});
}

Status remove_file(const Path& path) {
  if (::unlink(path.c_str()) == 0) return {};
  return std::unexpected(errno_error(errno, path));
}

Result<bool> make_dir(const Path& path, Access access) {
  mode_t mode = access == Access::Private ? kPrivateDirMode : kSharedDirMode;
  if (::mkdir(path.c_str(), mode) == 0) return true;
  // Kept because the `stat` below may overwrite it.
  int err = errno;
  if (err == EEXIST) {
    struct stat st {};
    // `stat` follows links, so a link to a folder counts as an existing folder. False means it was
    // already there, with its mode left as it was.
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return false;
    return fail(ErrorKind::Other, path.string() + ": exists and is not a folder");
  }
  return std::unexpected(errno_error(err, path));
}

Result<File> File::open(const Path& path, FileMode mode, Access access) {
  // Append keeps the old content and adds at the end; any other mode empties the file.
  int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (mode == FileMode::Append ? O_APPEND : O_TRUNC);
  mode_t perm = access == Access::Private ? kPrivateFileMode : kSharedFileMode;
  int fd = ::open(path.c_str(), flags, perm);
  if (fd < 0) return std::unexpected(errno_error(errno, path));
  return File(UniqueFd(fd));
}

Result<std::size_t> File::write_some(std::span<const std::uint8_t> bytes) {
  // A single call, so the count may be less than the size of `bytes`.
  ssize_t n = ::write(fd_.get(), bytes.data(), bytes.size());
  if (n < 0) return std::unexpected(IoError::from_errno(errno, "write"));
  return static_cast<std::size_t>(n);
}

Status File::sync() {
  if (::fsync(fd_.get()) == 0) return {};
  return std::unexpected(IoError::from_errno(errno, "fsync"));
}

}  // namespace vyr::platform
