// The local socket: a plain name that a server binds and clients of the same user connect
// to, carrying a byte stream both ways.
//
// A name maps to the Unix domain stream socket "<dir>/<name>", where <dir> is
// "$XDG_RUNTIME_DIR/vyr-<uid>" when XDG_RUNTIME_DIR is set, absolute and not empty, else
// "/tmp/vyr-<uid>". The folder is private to its user: it is created with mode 0700, and
// both binding and connecting refuse it when it is not a real folder owned by this user or
// is open to group or others (someone else could then plant or read the socket). The socket
// file is 0600. A listener accepts only peers of its own user; a connection from any other
// uid is closed before a byte is read or written, and a client refuses a server of another
// user the same way.
//
// Every descriptor is close-on-exec, no write raises SIGPIPE, and a connection reset by
// the peer reads as end of stream.
//
// Threads: a connected stream splits into a receive half and a send half; one thread may
// read the receive half while another writes the send half. Each half is used by one
// thread at a time, except `shutdown`, which any thread may call on either half at any
// time: it ends the connection both ways, so a thread blocked reading wakes with end of
// stream and a blocked or later write fails. The descriptor itself is closed only when
// both halves are gone, so a shutdown never races a close.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "base/io_error.h"

namespace vyr::platform {

// The folder that holds this user's sockets (not created here).
Result<std::string> local_socket_dir();

// The socket path a name maps to. Refuses with invalid input a name that is empty, "." or
// "..", holds "/" or NUL, or makes the path longer than a socket address can hold.
Result<std::string> local_socket_path(std::string_view name);

namespace detail {
class SocketFd;
// Deletes a socket where its type is complete, in the backend, so that the listener's
// members that only hand it over need not be written once per backend.
struct SocketFdDelete {
  void operator()(SocketFd* socket) const noexcept;
};
using UniqueSocketFd = std::unique_ptr<SocketFd, SocketFdDelete>;
}  // namespace detail

class LocalStream;

class RecvHalf {
 public:
  RecvHalf(RecvHalf&&) noexcept = default;
  RecvHalf& operator=(RecvHalf&&) noexcept = default;
  RecvHalf(const RecvHalf&) = delete;
  RecvHalf& operator=(const RecvHalf&) = delete;
  ~RecvHalf();

  // Blocks until some bytes arrive. 0 means end of stream (the peer closed, reset the
  // connection, or either end was shut down); an empty buffer also gives 0.
  Result<std::size_t> read(std::span<std::byte> buffer);
  // Fills the whole buffer; end of stream before that is an unexpected end of file.
  Status read_exact(std::span<std::byte> buffer);
  // Ends the connection both ways; safe from any thread, at any time, more than once.
  void shutdown() const noexcept;

 private:
  friend class LocalStream;
  explicit RecvHalf(std::shared_ptr<detail::SocketFd> socket) : socket_(std::move(socket)) {}
  std::shared_ptr<detail::SocketFd> socket_;
};

class SendHalf {
 public:
  SendHalf(SendHalf&&) noexcept = default;
  SendHalf& operator=(SendHalf&&) noexcept = default;
  SendHalf(const SendHalf&) = delete;
  SendHalf& operator=(const SendHalf&) = delete;
  ~SendHalf();

  // Writes every byte. Without a time-out it blocks as long as the peer does not read.
  // With one, a write that cannot finish within it fails with kind timed out; part of the
  // buffer may have gone out by then, so the stream is no longer in step and the caller
  // should shut it down.
  Status write_all(std::span<const std::byte> bytes);
  Status write_all(std::string_view bytes) { return write_all(std::as_bytes(std::span(bytes))); }
  // The bound on each later `write_all` as a whole; none (the default) means no bound.
  void set_write_timeout(std::optional<std::chrono::milliseconds> timeout) { timeout_ = timeout; }
  // Ends the connection both ways; safe from any thread, at any time, more than once.
  void shutdown() const noexcept;
  // Ends this side's sending only: the peer reads what was sent and then the end of the
  // stream, while the connection still carries the peer's bytes to this side.
  void finish() const noexcept;

 private:
  friend class LocalStream;
  explicit SendHalf(std::shared_ptr<detail::SocketFd> socket) : socket_(std::move(socket)) {}
  std::shared_ptr<detail::SocketFd> socket_;
  std::optional<std::chrono::milliseconds> timeout_;
};

// A connected stream, before or instead of splitting it.
class LocalStream {
 public:
  // Connects to the listener bound under `name`. Does not retry: no listener there is the
  // system's error (not found or connection refused).
  static Result<LocalStream> connect(std::string_view name);

  LocalStream(LocalStream&&) noexcept = default;
  LocalStream& operator=(LocalStream&&) noexcept = default;
  LocalStream(const LocalStream&) = delete;
  LocalStream& operator=(const LocalStream&) = delete;
  ~LocalStream();

  Result<std::size_t> read(std::span<std::byte> buffer) { return recv_.read(buffer); }
  Status read_exact(std::span<std::byte> buffer) { return recv_.read_exact(buffer); }
  Status write_all(std::span<const std::byte> bytes) { return send_.write_all(bytes); }
  Status write_all(std::string_view bytes) { return send_.write_all(bytes); }
  void set_write_timeout(std::optional<std::chrono::milliseconds> timeout) {
    send_.set_write_timeout(timeout);
  }
  void shutdown() const noexcept { recv_.shutdown(); }

  // The two halves of this one connection; the stream is used up.
  std::pair<RecvHalf, SendHalf> split() &&;

 private:
  friend class LocalListener;
  explicit LocalStream(std::shared_ptr<detail::SocketFd> socket);
  RecvHalf recv_;
  SendHalf send_;
};

// A bound, listening socket. Removes its socket file when destroyed (only if the file is
// still the one it bound).
class LocalListener {
 public:
  // Creates the folder when missing, checks it, replaces a stale socket file (one that no
  // listener answers on) and binds. A name some live listener already holds is refused,
  // and so is an existing file there that is not a socket.
  static Result<LocalListener> bind(std::string_view name);

  LocalListener(LocalListener&& other) noexcept;
  LocalListener& operator=(LocalListener&& other) noexcept;
  LocalListener(const LocalListener&) = delete;
  LocalListener& operator=(const LocalListener&) = delete;
  ~LocalListener();

  // Blocks (without polling) until a client of this user connects; clients of other
  // users are closed unread on the way. Fails after `shutdown`.
  Result<LocalStream> accept();
  // Wakes a blocked `accept` and makes every later one fail; safe from any thread.
  void shutdown() const noexcept;

  const std::string& path() const { return path_; }

 private:
  struct FileId {
    unsigned long long dev = 0;
    unsigned long long ino = 0;
  };
  LocalListener(detail::UniqueSocketFd socket, std::string path, FileId file);
  // Removes the bound socket file where the system leaves one behind; the backend's part
  // of letting go.
  void remove_socket_file() noexcept;
  detail::UniqueSocketFd socket_;
  std::string path_;
  FileId file_;  // the bound socket file, so a later listener's file is never removed
};

}  // namespace vyr::platform
