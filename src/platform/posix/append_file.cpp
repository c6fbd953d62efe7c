/*
 * Reads, grows, cuts and syncs one file through a single owned descriptor. Reads carry their own
 * offset and writes go to the end, so the two do not disturb each other. Calls interrupted by a
 * signal are repeated, except `fstat`; other failures come back as errors.
 */
#include "platform/append_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>

#include <utility>

namespace vyr::platform {

Result<AppendFile> AppendFile::open(const std::filesystem::path& path) {
  int fd;
  do {
    // O_APPEND makes each write land at the current end of file, even after `truncate` or another
    // process's append.
    fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(IoError::from_errno(errno, path.string()));
  return AppendFile(UniqueFd(fd));
}

Result<std::string> AppendFile::read_all() {
  std::string content;
  char buffer[8192];
  off_t offset = 0;
  for (;;) {
    // The explicit offset makes each call start again from byte 0.
    ssize_t n = ::pread(fd_.get(), buffer, sizeof buffer, offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::from_errno(errno));
    }
    if (n == 0) return content;
    content.append(buffer, static_cast<std::size_t>(n));
    offset += n;
  }
}

Result<std::uint64_t> AppendFile::size() {
  struct stat info {};
  if (::fstat(fd_.get(), &info) != 0) return std::unexpected(IoError::from_errno(errno));
  return static_cast<std::uint64_t>(info.st_size);
}

Result<std::size_t> AppendFile::append_once(std::span<const char> bytes) {
  for (;;) {
    ssize_t n = ::write(fd_.get(), bytes.data(), bytes.size());
    // May be less than was asked; the caller must handle the rest.
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return std::unexpected(IoError::from_errno(errno));
  }
}

Status AppendFile::truncate(std::uint64_t length) {
  int rc;
  do {
    rc = ::ftruncate(fd_.get(), static_cast<off_t>(length));
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return std::unexpected(IoError::from_errno(errno));
  return {};
}

Status AppendFile::sync() {
  int rc;
  do {
    rc = ::fdatasync(fd_.get());
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return std::unexpected(IoError::from_errno(errno));
  return {};
}

}  // namespace vyr::platform
