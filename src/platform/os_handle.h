// The owned operating-system handle of this platform's backend: a file descriptor on
// POSIX, a kernel handle on Windows. Headers hold it so the two backends share them.
//
// Sockets have their own pair: a socket is a file descriptor on POSIX, but on Windows a
// Winsock SOCKET, which only closesocket may close.
#pragma once

#if defined(_WIN32)
#include "base/win32/unique_handle.h"
#include "base/win32/unique_socket.h"
#else
#include "base/unique_fd.h"
#endif

namespace vyr::platform {

#if defined(_WIN32)
using OwnedHandle = win32::UniqueHandle;
using NativeSocket = vyr::win32::Socket;
using OwnedSocket = vyr::win32::UniqueSocket;
#else
using OwnedHandle = UniqueFd;
using NativeSocket = int;
using OwnedSocket = UniqueFd;
#endif

}  // namespace vyr::platform
