// An exclusive advisory lock on a lock file, shared with other processes that lock the
// same file.
//
// Each `FileLock` opens its own handle, and the lock belongs to that handle: two threads
// of one process exclude each other just as two processes do (which is why this is not
// a POSIX record lock, whose locks belong to the process). Closing the handle releases
// the lock; there is no separate unlock.
#pragma once

#include <chrono>
#include <filesystem>
#include <utility>

#include "base/io_error.h"
#include "platform/os_handle.h"

namespace vyr::platform {

class FileLock {
 public:
  // Opens the file for writing, creating it empty when missing and never truncating it.
  static Result<FileLock> open(const std::filesystem::path& path);

  // Takes the exclusive lock, waiting at most `wait` for another holder to let go;
  // TimedOut when it does not.
  Status lock_exclusive(std::chrono::milliseconds wait);

 private:
  enum class Attempt { taken, held_elsewhere };

  explicit FileLock(OwnedHandle fd) : fd_(std::move(fd)) {}
  // One try that does not wait; the backend's part of `lock_exclusive`.
  Result<Attempt> try_lock();
  OwnedHandle fd_;
};

}  // namespace vyr::platform
