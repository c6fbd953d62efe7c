// The parts of the local socket that only hand its connection or listening socket over;
// everything that touches the system is the backend's.
#include "platform/local_socket.h"

namespace vyr::platform {

RecvHalf::~RecvHalf() = default;
SendHalf::~SendHalf() = default;
LocalStream::~LocalStream() = default;

Status RecvHalf::read_exact(std::span<std::byte> buffer) {
  while (!buffer.empty()) {
    // The buffer is never empty here, so 0 can only mean end of stream, not a zero-length request.
    auto n = read(buffer);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return fail(ErrorKind::UnexpectedEof, "failed to fill whole buffer");
    // Drops the part already filled: with 10 bytes wanted and 4 read, the next turn asks for the
    // remaining 6.
    buffer = buffer.subspan(*n);
  }
  return {};
}

LocalStream::LocalStream(std::shared_ptr<detail::SocketFd> socket)
    : recv_(socket), send_(std::move(socket)) {}

std::pair<RecvHalf, SendHalf> LocalStream::split() && {
  return {std::move(recv_), std::move(send_)};
}

LocalListener::LocalListener(detail::UniqueSocketFd socket, std::string path, FileId file)
    : socket_(std::move(socket)), path_(std::move(path)), file_(file) {}

// Moving leaves `other.socket_` null, so the destructor of `other` finds nothing to remove and the
// socket file stays.
LocalListener::LocalListener(LocalListener&& other) noexcept
    : socket_(std::move(other.socket_)), path_(std::move(other.path_)), file_(other.file_) {}

LocalListener& LocalListener::operator=(LocalListener&& other) noexcept {
  if (this != &other) {
    // Must come before the members are replaced, as it needs the old path and file id.
    remove_socket_file();
    socket_ = std::move(other.socket_);
    path_ = std::move(other.path_);
    file_ = other.file_;
  }
  return *this;
}

LocalListener::~LocalListener() {
  remove_socket_file();
}

}  // namespace vyr::platform
