// The local socket over Windows named pipes.
//
// A name maps to the pipe "\\.\pipe\<name>". The listener creates the first instance of
// that name (a name some live listener already holds is refused), in byte mode, refusing
// remote clients, with a security descriptor that admits only this user; each accepted
// client gets its own instance and the listener opens the next one. Both ends check who is
// at the other end by the user of the peer's process, as the POSIX backend checks the peer
// uid: a client of another user is disconnected unread, and a client refuses a listener
// of another user.
//
// Every handle is overlapped, so a blocked read, write or accept can be woken: `shutdown`
// sets the connection's wake event, which every wait watches beside its own operation, and
// cancels what is pending. A pipe has no shutdown of its own, so ending the connection for
// the peer means closing the handle: shutdown closes it as soon as no operation is inside
// a call on it (the last one to leave closes it otherwise), so no call ever meets a closed
// handle or a reused handle value, and later operations see the end without touching it.
// What was written before stays readable for the peer. Named pipes have no half-close:
// `finish` ends the connection both ways.
#include "platform/local_socket.h"

#include <windows.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <limits>
#include <mutex>
#include <vector>

#include "base/win32/unique_handle.h"
#include "base/win32/wide.h"
#include "base/win32/win_error.h"
#include "platform/win32/owner_only.h"

namespace vyr::platform {

using vyr::win32::UniqueHandle;

namespace detail {

// One pipe handle (a connection, or the listener's next instance waiting for a client)
// with its wake event and one completion event per direction.
class SocketFd {
 public:
  SocketFd(UniqueHandle pipe, UniqueHandle wake, UniqueHandle read_done, UniqueHandle write_done)
      : pipe_(std::move(pipe)),
        wake_(std::move(wake)),
        read_done_(std::move(read_done)),
        write_done_(std::move(write_done)) {}

  // One operation's hold on the handle: while it lasts the handle stays open. Empty once
  // the connection is shut down.
  class Use {
   public:
    explicit Use(SocketFd* owner) : owner_(owner) {}
    Use(const Use&) = delete;
    Use& operator=(const Use&) = delete;
    ~Use() {
      if (owner_ != nullptr) owner_->end_use();
    }
    explicit operator bool() const { return owner_ != nullptr; }
    HANDLE get() const { return owner_->pipe_.get(); }

   private:
    SocketFd* owner_;
  };

  Use use() {
    std::lock_guard held(lock_);
    if (shut_ || !pipe_) return Use(nullptr);
    ++uses_;
    return Use(this);
  }

  HANDLE wake() const { return wake_.get(); }
  HANDLE read_done() const { return read_done_.get(); }
  HANDLE write_done() const { return write_done_.get(); }
  bool is_shut() const {
    std::lock_guard held(lock_);
    return shut_;
  }

  void shutdown() noexcept {
    std::lock_guard held(lock_);
    if (shut_) return;
    shut_ = true;
    SetEvent(wake_.get());
    if (uses_ == 0) {
      pipe_.reset();
    } else {
      CancelIoEx(pipe_.get(), nullptr);
    }
  }

  // The listener's instance a client has connected to, replaced by the next instance.
  // Called inside a use by the one accepting thread.
  UniqueHandle replace_pipe(UniqueHandle next) {
    std::lock_guard held(lock_);
    return std::exchange(pipe_, std::move(next));
  }

 private:
  void end_use() noexcept {
    std::lock_guard held(lock_);
    if (--uses_ == 0 && shut_) pipe_.reset();
  }

  // Guards the handle's lifetime: `shut_`, `uses_` and `pipe_` itself. Never held across
  // a wait.
  mutable std::mutex lock_;
  UniqueHandle pipe_;
  bool shut_ = false;
  int uses_ = 0;
  UniqueHandle wake_;
  UniqueHandle read_done_;
  UniqueHandle write_done_;
};

void SocketFdDelete::operator()(SocketFd* socket) const noexcept {
  delete socket;
}

}  // namespace detail

namespace {

using detail::SocketFd;
using vyr::win32::from_win32;
using vyr::win32::last_error;
using win32::own_user;
using win32::OwnerOnly;
using win32::process_user;

constexpr std::string_view kPipePrefix = R"(\\.\pipe\)";
// The system's limit on a pipe's full name, in UTF-16 units.
constexpr std::size_t kMaxPipeNameUnits = 256;
// The kernel's buffer per direction; a hint only, the pipe grows as needed.
constexpr DWORD kPipeBufferBytes = 64 * 1024;
// How long a client waits for a busy listener's next instance before giving up.
constexpr DWORD kBusyWaitMs = 2000;

Result<UniqueHandle> new_event(bool manual_reset) {
  UniqueHandle event(CreateEventW(nullptr, manual_reset, FALSE, nullptr));
  if (!event) return std::unexpected(last_error("event"));
  return event;
}

Result<std::shared_ptr<SocketFd>> wrap(UniqueHandle pipe) {
  auto wake = new_event(true);
  auto read_done = new_event(true);
  auto write_done = new_event(true);
  if (!wake) return std::unexpected(wake.error());
  if (!read_done) return std::unexpected(read_done.error());
  if (!write_done) return std::unexpected(write_done.error());
  return std::make_shared<SocketFd>(std::move(pipe), std::move(*wake), std::move(*read_done),
                                    std::move(*write_done));
}

// Whether the process at the other end runs as this user.
Result<bool> peer_is_own_user(ULONG peer_pid) {
  UniqueHandle peer(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, peer_pid));
  if (!peer) return std::unexpected(last_error("peer process"));
  auto theirs = process_user(peer.get());
  if (!theirs) return std::unexpected(theirs.error());
  const auto& ours = own_user();
  if (!ours) return std::unexpected(ours.error());
  return *theirs == *ours;
}

Result<UniqueHandle> new_instance(const std::wstring& path, bool first) {
  auto security = OwnerOnly::make();
  if (!security) return std::unexpected(security.error());
  SECURITY_ATTRIBUTES attributes = security->attributes();
  const DWORD open_mode =
      PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | (first ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0);
  const DWORD pipe_mode =
      PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS;
  UniqueHandle pipe(CreateNamedPipeW(path.c_str(), open_mode, pipe_mode, PIPE_UNLIMITED_INSTANCES,
                                     kPipeBufferBytes, kPipeBufferBytes, 0, &attributes));
  if (!pipe) return std::unexpected(last_error(vyr::win32::narrow(path)));
  return pipe;
}

enum class Waited { Done, Woken, TimedOut };

// Waits for an overlapped operation or the wake event, whichever comes first. A woken or
// timed-out operation is cancelled and waited for, so its buffer is free on return.
Waited wait_for(const SocketFd& socket, HANDLE handle, OVERLAPPED& op, DWORD timeout_ms) {
  const HANDLE events[] = {op.hEvent, socket.wake()};
  const DWORD result = WaitForMultipleObjects(2, events, FALSE, timeout_ms);
  if (result == WAIT_OBJECT_0) return Waited::Done;
  CancelIoEx(handle, &op);
  DWORD ignored = 0;
  GetOverlappedResult(handle, &op, &ignored, TRUE);
  return result == WAIT_TIMEOUT ? Waited::TimedOut : Waited::Woken;
}

// The ends of a pipe that mean the peer has gone.
bool is_pipe_end(DWORD code) {
  return code == ERROR_BROKEN_PIPE || code == ERROR_PIPE_NOT_CONNECTED || code == ERROR_NO_DATA ||
         code == ERROR_OPERATION_ABORTED;
}

}  // namespace

Result<std::string> local_socket_dir() {
  return std::string(kPipePrefix);
}

Result<std::string> local_socket_path(std::string_view name) {
  if (name.empty() || name.find('\0') != std::string_view::npos) {
    return fail(ErrorKind::InvalidInput,
                fmt::format("invalid pipe name {:?}: must be non-empty text without NUL",
                            std::string(name)));
  }
  std::string path = std::string(kPipePrefix) + std::string(name);
  auto wide = vyr::win32::widen(path);
  if (!wide) return std::unexpected(wide.error());
  if (wide->size() > kMaxPipeNameUnits) {
    return fail(ErrorKind::InvalidInput, fmt::format("pipe name too long: {} exceeds {} characters",
                                                     path, kMaxPipeNameUnits));
  }
  return path;
}

Result<std::size_t> RecvHalf::read(std::span<std::byte> buffer) {
  if (buffer.empty()) return 0;
  auto pipe = socket_->use();
  if (!pipe) return 0;  // shut down: the end of the stream
  OVERLAPPED op{};
  op.hEvent = socket_->read_done();
  ResetEvent(op.hEvent);
  const auto size =
      static_cast<DWORD>(std::min<std::size_t>(buffer.size(), std::numeric_limits<DWORD>::max()));
  if (!ReadFile(pipe.get(), buffer.data(), size, nullptr, &op)) {
    const DWORD code = GetLastError();
    if (is_pipe_end(code)) return 0;
    if (code != ERROR_IO_PENDING) return std::unexpected(from_win32(code, "pipe read"));
    if (wait_for(*socket_, pipe.get(), op, INFINITE) != Waited::Done) return 0;
  }
  DWORD got = 0;
  if (!GetOverlappedResult(pipe.get(), &op, &got, FALSE)) {
    const DWORD code = GetLastError();
    if (is_pipe_end(code)) return 0;
    return std::unexpected(from_win32(code, "pipe read"));
  }
  return got;
}

void RecvHalf::shutdown() const noexcept {
  socket_->shutdown();
}

Status SendHalf::write_all(std::span<const std::byte> bytes) {
  using Clock = std::chrono::steady_clock;
  std::optional<Clock::time_point> deadline;
  if (timeout_) deadline = Clock::now() + *timeout_;
  auto pipe = socket_->use();
  if (!pipe) return fail(ErrorKind::Other, "pipe write: connection shut down");
  while (!bytes.empty()) {
    DWORD wait_ms = INFINITE;
    if (deadline) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
      wait_ms = static_cast<DWORD>(std::max<std::int64_t>(left.count(), 0));
    }
    OVERLAPPED op{};
    op.hEvent = socket_->write_done();
    ResetEvent(op.hEvent);
    const auto size =
        static_cast<DWORD>(std::min<std::size_t>(bytes.size(), std::numeric_limits<DWORD>::max()));
    if (!WriteFile(pipe.get(), bytes.data(), size, nullptr, &op)) {
      const DWORD code = GetLastError();
      if (code != ERROR_IO_PENDING) return std::unexpected(from_win32(code, "pipe write"));
      switch (wait_for(*socket_, pipe.get(), op, wait_ms)) {
        case Waited::Done:
          break;
        case Waited::TimedOut:
          return fail(ErrorKind::TimedOut, "pipe write timed out");
        case Waited::Woken:
          return fail(ErrorKind::Other, "pipe write: connection shut down");
      }
    }
    DWORD written = 0;
    if (!GetOverlappedResult(pipe.get(), &op, &written, FALSE)) {
      return std::unexpected(last_error("pipe write"));
    }
    if (written == 0) return fail(ErrorKind::WriteZero, "failed to write whole buffer");
    bytes = bytes.subspan(written);
  }
  return {};
}

void SendHalf::shutdown() const noexcept {
  socket_->shutdown();
}

void SendHalf::finish() const noexcept {
  socket_->shutdown();
}

Result<LocalStream> LocalStream::connect(std::string_view name) {
  auto path = local_socket_path(name);
  if (!path) return std::unexpected(path.error());
  auto wide = vyr::win32::widen(*path);
  if (!wide) return std::unexpected(wide.error());
  UniqueHandle pipe;
  for (;;) {
    pipe.reset(CreateFileW(wide->c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                           FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION,
                           nullptr));
    if (pipe) break;
    const DWORD code = GetLastError();
    // Every instance taken: the listener opens the next one as soon as it accepts.
    if (code != ERROR_PIPE_BUSY || !WaitNamedPipeW(wide->c_str(), kBusyWaitMs)) {
      return std::unexpected(from_win32(code, *path));
    }
  }
  ULONG server_pid = 0;
  if (!GetNamedPipeServerProcessId(pipe.get(), &server_pid)) {
    return std::unexpected(last_error(*path));
  }
  auto same = peer_is_own_user(server_pid);
  if (!same) return std::unexpected(same.error());
  if (!*same) {
    return fail(ErrorKind::PermissionDenied,
                fmt::format("{}: listener belongs to another user", *path));
  }
  auto socket = wrap(std::move(pipe));
  if (!socket) return std::unexpected(socket.error());
  return LocalStream(std::move(*socket));
}

// ---- listener ----

// A pipe vanishes with its last handle: there is no file to remove.
void LocalListener::remove_socket_file() noexcept {}

Result<LocalListener> LocalListener::bind(std::string_view name) {
  auto path = local_socket_path(name);
  if (!path) return std::unexpected(path.error());
  auto wide = vyr::win32::widen(*path);
  if (!wide) return std::unexpected(wide.error());
  auto pipe = new_instance(*wide, true);
  if (!pipe) {
    // The first-instance flag makes a name another listener holds fail with access denied.
    if (pipe.error().kind == ErrorKind::PermissionDenied) {
      return fail(ErrorKind::Other, fmt::format("{}: another listener is bound there", *path));
    }
    return std::unexpected(pipe.error());
  }
  auto wake = new_event(true);
  auto connected = new_event(true);
  if (!wake) return std::unexpected(wake.error());
  if (!connected) return std::unexpected(connected.error());
  detail::UniqueSocketFd socket(
      new SocketFd(std::move(*pipe), std::move(*wake), std::move(*connected), UniqueHandle()));
  return LocalListener(std::move(socket), *path, FileId{});
}

Result<LocalStream> LocalListener::accept() {
  auto wide = vyr::win32::widen(path_);
  if (!wide) return std::unexpected(wide.error());
  for (;;) {
    auto pipe = socket_->use();
    if (!pipe) return fail(ErrorKind::Other, fmt::format("{}: listener shut down", path_));
    OVERLAPPED op{};
    op.hEvent = socket_->read_done();
    ResetEvent(op.hEvent);
    if (!ConnectNamedPipe(pipe.get(), &op)) {
      const DWORD code = GetLastError();
      if (code == ERROR_IO_PENDING) {
        if (wait_for(*socket_, pipe.get(), op, INFINITE) != Waited::Done) continue;
        DWORD ignored = 0;
        if (!GetOverlappedResult(pipe.get(), &op, &ignored, FALSE)) {
          if (socket_->is_shut()) continue;
          return std::unexpected(last_error(fmt::format("{}: accept", path_)));
        }
      } else if (code == ERROR_NO_DATA) {
        DisconnectNamedPipe(pipe.get());  // a client that came and went: wait for the next
        continue;
      } else if (code != ERROR_PIPE_CONNECTED) {  // connected: it came before this call
        return std::unexpected(from_win32(code, fmt::format("{}: accept", path_)));
      }
    }
    // Hand this instance to the connection and open the next one for later clients.
    auto next = new_instance(*wide, false);
    if (!next) return std::unexpected(next.error());
    UniqueHandle client = socket_->replace_pipe(std::move(*next));
    ULONG client_pid = 0;
    auto same = GetNamedPipeClientProcessId(client.get(), &client_pid)
                    ? peer_is_own_user(client_pid)
                    : Result<bool>(false);
    if (!same || !*same) {
      DisconnectNamedPipe(client.get());  // another user's connection: closed unread
      continue;
    }
    auto socket = wrap(std::move(client));
    if (!socket) return std::unexpected(socket.error());
    return LocalStream(std::move(*socket));
  }
}

void LocalListener::shutdown() const noexcept {
  if (socket_) socket_->shutdown();
}

}  // namespace vyr::platform
