#include "platform/win32/winsock.h"

#include <winsock2.h>

#include <cstdint>

#include "base/win32/win_error.h"

namespace vyr::platform::win32 {

namespace {

struct KindOf {
  int code;
  ErrorKind kind;
};

// The kinds callers act on; the rest are Other, like an unknown errno.
constexpr KindOf kKinds[] = {
    {WSAETIMEDOUT, ErrorKind::TimedOut},      {WSAEWOULDBLOCK, ErrorKind::TimedOut},
    {WSAEINTR, ErrorKind::Interrupted},       {WSAEACCES, ErrorKind::PermissionDenied},
    {WSAEINVAL, ErrorKind::InvalidInput},     {WSAEFAULT, ErrorKind::InvalidInput},
    {WSAHOST_NOT_FOUND, ErrorKind::NotFound}, {WSANO_DATA, ErrorKind::NotFound},
};

}  // namespace

Status start_winsock() {
  // A function's static is started once, by the first thread to get here, while later
  // callers wait for it.
  static const int started = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data);
  }();
  if (started != 0) return std::unexpected(socket_error(started, "Winsock start"));
  return {};
}

IoError socket_error(int code, std::string_view context) {
  IoError error = vyr::win32::from_win32(static_cast<std::uint32_t>(code), context);
  for (const auto& entry : kKinds) {
    if (entry.code == code) error.kind = entry.kind;
  }
  return error;
}

IoError last_socket_error(std::string_view context) {
  return socket_error(WSAGetLastError(), context);
}

Result<OwnedSocket> open_udp_socket(int family) {
  if (auto started = start_winsock(); !started) return std::unexpected(started.error());
  OwnedSocket socket(WSASocketW(family, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0,
                                WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT));
  if (!socket) return std::unexpected(last_socket_error("UDP socket"));
  return socket;
}

}  // namespace vyr::platform::win32
