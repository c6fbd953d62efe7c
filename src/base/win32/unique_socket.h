// The owner of one Winsock socket: move-only, closes it exactly once. A socket is closed
// with closesocket, never CloseHandle, so it has an owner of its own beside UniqueHandle.
//
// The header stays free of <winsock2.h>, like unique_handle.h: a SOCKET is a UINT_PTR, and
// closing happens in unique_socket.cpp.
#pragma once

#include <cstdint>
#include <utility>

namespace vyr::win32 {

using Socket = std::uintptr_t;

class UniqueSocket {
 public:
  // INVALID_SOCKET, the API's "no socket".
  static constexpr Socket kNone = ~Socket{0};

  UniqueSocket() = default;
  explicit UniqueSocket(Socket socket) noexcept : socket_(socket) {}
  UniqueSocket(UniqueSocket&& other) noexcept : socket_(std::exchange(other.socket_, kNone)) {}
  UniqueSocket& operator=(UniqueSocket&& other) noexcept {
    if (this != &other) reset(std::exchange(other.socket_, kNone));
    return *this;
  }
  UniqueSocket(const UniqueSocket&) = delete;
  UniqueSocket& operator=(const UniqueSocket&) = delete;
  ~UniqueSocket() { reset(); }

  Socket get() const noexcept { return socket_; }
  bool valid() const noexcept { return socket_ != kNone; }
  explicit operator bool() const noexcept { return valid(); }

  // Gives the socket up without closing it.
  Socket release() noexcept { return std::exchange(socket_, kNone); }
  // Closes what is held (if anything) and takes `socket`.
  void reset(Socket socket = kNone) noexcept {
    if (socket_ != kNone) close(socket_);
    socket_ = socket;
  }

 private:
  static void close(Socket socket) noexcept;
  Socket socket_ = kNone;
};

}  // namespace vyr::win32
