#include "platform/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>
#include <utility>

namespace vyr::platform {

namespace {

// flock has no timed wait, so a bounded wait polls. The first retries come quickly (an
// honest holder keeps the lock for a read and a rename), later ones back off.
constexpr std::chrono::microseconds kFirstPoll{200};
constexpr std::chrono::microseconds kLongestPoll{10'000};

}  // namespace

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

Status FileLock::lock_exclusive(std::chrono::milliseconds wait) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + wait;
  auto pause = kFirstPoll;
  for (;;) {
    if (::flock(fd_.get(), LOCK_EX | LOCK_NB) == 0) return {};
    int err = errno;
    if (err == EINTR) continue;
    if (err != EWOULDBLOCK) return std::unexpected(IoError::from_errno(err, "lock"));
    auto now = Clock::now();
    if (now >= deadline) {
      return fail(ErrorKind::TimedOut, "lock file held by another process or thread");
    }
    std::this_thread::sleep_for(std::min<Clock::duration>(pause, deadline - now));
    pause = std::min(pause * 2, kLongestPoll);
  }
}

}  // namespace vyr::platform
