// Winsock for the backend's socket modules: started once per process before their first
// socket call, its error codes as I/O errors, and the one way they open a UDP socket.
#pragma once

#include <string_view>

#include "base/io_error.h"
#include "platform/os_handle.h"

namespace vyr::platform::win32 {

// Starts Winsock 2.2 the first time any thread asks; every later call gives that first
// call's outcome. It is never stopped: a socket may live until the process ends.
Status start_winsock();

// A Winsock error code (WSAGetLastError's, or getaddrinfo's) as an I/O error.
IoError socket_error(int code, std::string_view context);
// The same for the calling thread's last Winsock error.
IoError last_socket_error(std::string_view context);

// A UDP socket of `family` (AF_INET or AF_INET6) that no child process inherits, opened for
// overlapped use: Winsock honours a receive time-out only on such a socket, and an event
// loop may need it. Starts Winsock first.
Result<OwnedSocket> open_udp_socket(int family);

}  // namespace vyr::platform::win32
