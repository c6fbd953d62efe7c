// The owner of one Windows kernel handle: move-only, closes it exactly once.
//
// The header stays free of <windows.h> (whose macros would reach every file that holds a
// handle); a HANDLE is a void*, and closing happens in unique_handle.cpp.
#pragma once

#include <utility>

namespace vyr::win32 {

using Handle = void*;

class UniqueHandle {
 public:
  UniqueHandle() = default;
  // Both "no handle" values the API uses (null and INVALID_HANDLE_VALUE) count as empty.
  explicit UniqueHandle(Handle handle) noexcept : handle_(normal(handle)) {}
  UniqueHandle(UniqueHandle&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
  UniqueHandle& operator=(UniqueHandle&& other) noexcept {
    if (this != &other) reset(std::exchange(other.handle_, nullptr));
    return *this;
  }
  UniqueHandle(const UniqueHandle&) = delete;
  UniqueHandle& operator=(const UniqueHandle&) = delete;
  ~UniqueHandle() { reset(); }

  Handle get() const noexcept { return handle_; }
  bool valid() const noexcept { return handle_ != nullptr; }
  explicit operator bool() const noexcept { return valid(); }

  Handle release() noexcept { return std::exchange(handle_, nullptr); }
  void reset(Handle handle = nullptr) noexcept {
    if (handle_ != nullptr) close(handle_);
    handle_ = normal(handle);
  }

 private:
  static Handle normal(Handle handle) noexcept {
    return handle == reinterpret_cast<Handle>(-1) ? nullptr : handle;  // INVALID_HANDLE_VALUE
  }
  static void close(Handle handle) noexcept;
  Handle handle_ = nullptr;
};

}  // namespace vyr::win32
