#include "platform/local_socket.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "base/env.h"
#include "base/unique_fd.h"

namespace vyr::platform {

namespace detail {

// Owns one socket descriptor. Shutdown may come from any thread while another blocks on
// the descriptor; the descriptor is closed only by the destructor, when no one uses it.
class SocketFd {
 public:
  explicit SocketFd(int fd) : fd_(fd) {}
  int get() const { return fd_.get(); }
  void shutdown() const noexcept { ::shutdown(fd_.get(), SHUT_RDWR); }
  void finish() const noexcept { ::shutdown(fd_.get(), SHUT_WR); }

 private:
  UniqueFd fd_;
};

void SocketFdDelete::operator()(SocketFd* socket) const noexcept {
  delete socket;
}

}  // namespace detail

namespace {

using detail::SocketFd;

constexpr std::string_view kRuntimeDirVar = "XDG_RUNTIME_DIR";
constexpr std::string_view kFallbackParent = "/tmp";
constexpr int kListenBacklog = 128;

IoError os_error(std::string_view context) {
  return IoError::from_errno(errno, context);
}

std::string folder_name() {
  return fmt::format("vyr-{}", ::getuid());
}

// The folder must be this user's own and closed to everyone else, or someone else could
// replace the socket under us or listen in our place.
Status check_private_folder(const std::string& dir) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return std::unexpected(os_error(dir));
  if (!S_ISDIR(st.st_mode)) {
    return fail(ErrorKind::PermissionDenied, fmt::format("{}: not a folder", dir));
  }
  if (st.st_uid != ::getuid()) {
    return fail(ErrorKind::PermissionDenied,
                fmt::format("{}: owned by uid {}, not by this user", dir, st.st_uid));
  }
  if ((st.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
    return fail(ErrorKind::PermissionDenied,
                fmt::format("{}: open to group or others (mode {:o})", dir, st.st_mode & 07777));
  }
  return {};
}

Status make_private_folder(const std::string& dir) {
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(os_error(dir));
  return check_private_folder(dir);
}

Result<sockaddr_un> socket_address(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) {
    return fail(ErrorKind::InvalidInput, fmt::format("socket path too long: {}", path));
  }
  std::memcpy(address.sun_path, path.data(), path.size());
  return address;
}

Result<detail::UniqueSocketFd> new_socket() {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(os_error("socket"));
  return detail::UniqueSocketFd(new SocketFd(fd));
}

Result<uid_t> peer_uid(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
    return std::unexpected(os_error("peer credentials"));
  }
  return cred.uid;
}

int connect_to(int fd, const sockaddr_un& address) {
  int rc;
  do {
    rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  } while (rc != 0 && errno == EINTR);
  return rc;
}

// A socket file nobody answers on is left over from a listener that died; one that
// answers belongs to a live listener and must not be taken from it.
Status clear_stale_socket(const std::string& path, const sockaddr_un& address) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return std::unexpected(os_error(path));
  }
  if (!S_ISSOCK(st.st_mode)) {
    return fail(ErrorKind::Other, fmt::format("{}: exists and is not a socket", path));
  }
  // Non-blocking, so a live listener with a full backlog answers "busy" instead of
  // holding the probe until it accepts.
  int probe_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (probe_fd < 0) return std::unexpected(os_error("socket"));
  SocketFd probe(probe_fd);
  if (connect_to(probe.get(), address) == 0 || errno == EAGAIN || errno == EINPROGRESS) {
    return fail(ErrorKind::Other, fmt::format("{}: another listener is bound there", path));
  }
  if (errno != ECONNREFUSED && errno != ENOENT) return std::unexpected(os_error(path));
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return std::unexpected(os_error(path));
  return {};
}

bool is_transient_accept_error(int err) {
  return err == EINTR || err == ECONNABORTED || err == EPROTO;
}

}  // namespace

Result<std::string> local_socket_dir() {
  auto runtime = env_var_os(kRuntimeDirVar.data());
  std::string parent =
      (runtime && runtime->starts_with('/')) ? *runtime : std::string(kFallbackParent);
  if (parent.size() > 1 && parent.ends_with('/')) parent.pop_back();
  return parent + "/" + folder_name();
}

Result<std::string> local_socket_path(std::string_view name) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != name.npos ||
      name.find('\0') != name.npos) {
    return fail(ErrorKind::InvalidInput,
                fmt::format("invalid socket name {:?}: must be one file name without '/' or NUL",
                            std::string(name)));
  }
  auto dir = local_socket_dir();
  if (!dir) return dir;
  std::string path = *dir + "/" + std::string(name);
  if (path.size() >= sizeof(sockaddr_un::sun_path)) {
    return fail(ErrorKind::InvalidInput, fmt::format("socket name too long: {} exceeds {} bytes",
                                                     path, sizeof(sockaddr_un::sun_path) - 1));
  }
  return path;
}

// ---- stream halves ----

// Waits in poll rather than in a blocking recv: a local socket has one wait queue for both
// directions, and a thread asleep in recv is woken each time the peer reads what our send
// half wrote (the room freed is announced on that queue), only to find nothing and sleep
// again. With a stream to a client that reads as fast as a seat prints, that was a
// wake-up of the connection's reader per chunk; poll sleeps through room being freed.
Result<std::size_t> RecvHalf::read(std::span<std::byte> buffer) {
  if (buffer.empty()) return 0;
  const int fd = socket_->get();
  for (;;) {
    ssize_t n = ::recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    if (errno == ECONNRESET) return 0;  // a peer that vanished has simply stopped talking
    if (errno != EAGAIN && errno != EWOULDBLOCK) return std::unexpected(os_error("socket read"));
    // Readable, ended (by the peer or by a shutdown from any thread) or failed: the next
    // recv says which.
    pollfd pfd{fd, POLLIN, 0};
    if (::poll(&pfd, 1, -1) < 0 && errno != EINTR) {
      return std::unexpected(os_error("socket read"));
    }
  }
}

void RecvHalf::shutdown() const noexcept {
  socket_->shutdown();
}

Status SendHalf::write_all(std::span<const std::byte> bytes) {
  using Clock = std::chrono::steady_clock;
  const int fd = socket_->get();
  std::optional<Clock::time_point> deadline;
  if (timeout_) deadline = Clock::now() + *timeout_;
  // With a deadline, each send only takes what fits now and we wait for room ourselves:
  // the descriptor stays blocking for the thread reading the other half.
  const int flags = MSG_NOSIGNAL | (deadline ? MSG_DONTWAIT : 0);
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), flags);
    if (n > 0) {
      bytes = bytes.subspan(static_cast<std::size_t>(n));
      continue;
    }
    if (n == 0) return fail(ErrorKind::WriteZero, "failed to write whole buffer");
    if (errno == EINTR) continue;
    if (!deadline || (errno != EAGAIN && errno != EWOULDBLOCK)) {
      return std::unexpected(os_error("socket write"));
    }
    auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
    if (left.count() <= 0) return fail(ErrorKind::TimedOut, "socket write timed out");
    pollfd pfd{fd, POLLOUT, 0};
    if (::poll(&pfd, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) {
      return std::unexpected(os_error("socket write"));
    }
  }
  return {};
}

void SendHalf::shutdown() const noexcept {
  socket_->shutdown();
}

void SendHalf::finish() const noexcept {
  socket_->finish();
}

Result<LocalStream> LocalStream::connect(std::string_view name) {
  auto path = local_socket_path(name);
  if (!path) return std::unexpected(path.error());
  auto dir = local_socket_dir();
  if (!dir) return std::unexpected(dir.error());
  if (auto checked = check_private_folder(*dir); !checked) {
    // No folder yet simply means no listener yet.
    return std::unexpected(checked.error());
  }
  auto address = socket_address(*path);
  if (!address) return std::unexpected(address.error());
  auto socket = new_socket();
  if (!socket) return std::unexpected(socket.error());
  if (connect_to((*socket)->get(), *address) != 0) return std::unexpected(os_error(*path));
  auto uid = peer_uid((*socket)->get());
  if (!uid) return std::unexpected(uid.error());
  if (*uid != ::getuid()) {
    return fail(ErrorKind::PermissionDenied,
                fmt::format("{}: listener belongs to uid {}, not to this user", *path, *uid));
  }
  return LocalStream(std::shared_ptr<SocketFd>(std::move(*socket)));
}

// ---- listener ----

void LocalListener::remove_socket_file() noexcept {
  if (!socket_) return;
  struct stat st {};
  if (::lstat(path_.c_str(), &st) == 0 && st.st_dev == file_.dev && st.st_ino == file_.ino) {
    ::unlink(path_.c_str());
  }
  socket_.reset();
}

Result<LocalListener> LocalListener::bind(std::string_view name) {
  auto path = local_socket_path(name);
  if (!path) return std::unexpected(path.error());
  auto dir = local_socket_dir();
  if (!dir) return std::unexpected(dir.error());
  if (auto made = make_private_folder(*dir); !made) return std::unexpected(made.error());
  auto address = socket_address(*path);
  if (!address) return std::unexpected(address.error());
  if (auto cleared = clear_stale_socket(*path, *address); !cleared) {
    return std::unexpected(cleared.error());
  }
  auto socket = new_socket();
  if (!socket) return std::unexpected(socket.error());
  int fd = (*socket)->get();
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0) {
    return std::unexpected(os_error(*path));
  }
  // The private folder already keeps others out; the mode is the second wall.
  struct stat st {};
  if (::chmod(path->c_str(), 0600) != 0 || ::lstat(path->c_str(), &st) != 0) {
    IoError error = os_error(*path);
    ::unlink(path->c_str());
    return std::unexpected(error);
  }
  FileId file{static_cast<unsigned long long>(st.st_dev),
              static_cast<unsigned long long>(st.st_ino)};
  LocalListener listener(std::move(*socket), *path, file);
  if (::listen(fd, kListenBacklog) != 0) return std::unexpected(os_error(*path));
  return listener;
}

Result<LocalStream> LocalListener::accept() {
  const int listen_fd = socket_->get();
  for (;;) {
    int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (is_transient_accept_error(errno)) continue;
      // A shut-down listener reports an invalid argument: say what happened instead.
      if (errno == EINVAL)
        return fail(ErrorKind::Other, fmt::format("{}: listener shut down", path_));
      return std::unexpected(os_error(fmt::format("{}: accept", path_)));
    }
    auto socket = std::make_shared<SocketFd>(fd);
    auto uid = peer_uid(fd);
    if (!uid || *uid != ::getuid()) continue;  // another user's connection: closed unread
    return LocalStream(std::move(socket));
  }
}

void LocalListener::shutdown() const noexcept {
  if (socket_) socket_->shutdown();
}

}  // namespace vyr::platform
