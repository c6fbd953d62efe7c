// The owner of one Windows kernel handle: move-only, closes it exactly once.
#pragma once

#include <windows.h>

#include <utility>

namespace vyr::win32 {

class UniqueHandle {
 public:
  UniqueHandle() = default;
  // Both "no handle" values the API uses (null and INVALID_HANDLE_VALUE) count as empty.
  explicit UniqueHandle(HANDLE handle) noexcept : handle_(normal(handle)) {}
  UniqueHandle(UniqueHandle&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
  UniqueHandle& operator=(UniqueHandle&& other) noexcept {
    if (this != &other) reset(std::exchange(other.handle_, nullptr));
    return *this;
  }
  UniqueHandle(const UniqueHandle&) = delete;
  UniqueHandle& operator=(const UniqueHandle&) = delete;
  ~UniqueHandle() { reset(); }

  HANDLE get() const noexcept { return handle_; }
  bool valid() const noexcept { return handle_ != nullptr; }
  explicit operator bool() const noexcept { return valid(); }

  HANDLE release() noexcept { return std::exchange(handle_, nullptr); }
  void reset(HANDLE handle = nullptr) noexcept {
    if (handle_ != nullptr) CloseHandle(handle_);
    handle_ = normal(handle);
  }

 private:
  static HANDLE normal(HANDLE handle) noexcept {
    return handle == INVALID_HANDLE_VALUE ? nullptr : handle;
  }
  HANDLE handle_ = nullptr;
};

}  // namespace vyr::win32
