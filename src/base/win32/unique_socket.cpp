/*
 * Closes sockets for UniqueSocket and fails the build if the header's Socket or kNone stops
 * matching Winsock's.
 */
#include "base/win32/unique_socket.h"

#include <winsock2.h>

#include <type_traits>

namespace vyr::win32 {

static_assert(std::is_same_v<Socket, SOCKET> && UniqueSocket::kNone == INVALID_SOCKET,
              "UniqueSocket must hold a SOCKET");

void UniqueSocket::close(Socket socket) noexcept {
  closesocket(socket);
}

}  // namespace vyr::win32
