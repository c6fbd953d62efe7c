#include "platform/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace vyr::platform {

Result<FileLock> FileLock::open(const std::filesystem::path& path) {
  // Non-blocking so a FIFO planted in the lock file's place fails the open instead of
  // waiting for a reader; anything but a regular file is refused.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NONBLOCK, 0666);
  if (fd < 0) return std::unexpected(IoError::from_errno(errno, path.string()));
  FileLock lock{UniqueFd(fd)};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(IoError::from_errno(errno, path.string()));
  if (!S_ISREG(st.st_mode)) {
    return fail(ErrorKind::InvalidInput, path.string() + ": not a regular file");
  }
  return lock;
}

Result<FileLock::Attempt> FileLock::try_lock() {
  for (;;) {
    if (::flock(fd_.get(), LOCK_EX | LOCK_NB) == 0) return Attempt::taken;
    int err = errno;
    if (err == EWOULDBLOCK) return Attempt::held_elsewhere;
    if (err != EINTR) return std::unexpected(IoError::from_errno(err, "lock"));
  }
}

}  // namespace vyr::platform
