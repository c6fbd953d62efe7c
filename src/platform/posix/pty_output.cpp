#include "platform/pty_output.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <deque>
#include <future>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "base/thread.h"
#include "base/unique_fd.h"
#include "platform/posix/master_file.h"

namespace vyr::platform {

namespace {

// A loop runs handlers that encode and share output; only touched pages cost memory.
constexpr std::size_t kLoopStack = shallow_stack(128 * 1024);
// Readiness reports taken per wait; more wait for the next turn.
constexpr int kEventsPerWait = 64;
// Loops at most: enough for several seats streaming at once to use several cores, few
// enough that idle loops cost nothing worth counting.
constexpr unsigned kMaxLoops = 4;

// One terminal on a loop. Touched by the loop thread only, once it is registered.
struct Stream {
  std::shared_ptr<detail::MasterFile> file;
  std::unique_ptr<OutputHandler> handler;
  bool queued = false;  // on the loop's list of terminals with output
  bool ended = false;
};

struct Registration {
  std::unique_ptr<Stream> stream;
  std::promise<Status> done;
};

// One thread waiting on an epoll set of terminals, edge-triggered: a terminal reported
// ready stays on the loop's list, one read per turn, until a read finds nothing. Each
// terminal's close signal is in the set too, under the same key, so destroying its master
// wakes the loop for it. Registrations come through a queue and an eventfd, so that only
// the loop touches the set's streams and frees them only when no report can name them.
class ReadLoop;
// The loop the calling thread runs, if it is a loop's: a handler that starts watching a
// terminal puts it on its own loop, so two loops never wait on each other.
thread_local ReadLoop* current_loop = nullptr;

class ReadLoop {
 public:
  Status start() {
    UniqueFd epoll(::epoll_create1(EPOLL_CLOEXEC));
    if (!epoll) return std::unexpected(IoError::from_errno(errno, "read loop"));
    UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!wake) return std::unexpected(IoError::from_errno(errno, "read loop"));
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.ptr = nullptr;  // the registrations' wake-up
    if (::epoll_ctl(epoll.get(), EPOLL_CTL_ADD, wake.get(), &event) != 0) {
      return std::unexpected(IoError::from_errno(errno, "read loop"));
    }
    epoll_ = std::move(epoll);
    wake_ = std::move(wake);
    return start_thread(
        "vyr-pty-reader", [this] { run(); }, kLoopStack);
  }

  Status add(std::unique_ptr<Stream> stream) {
    if (current_loop == this) return arm(std::move(stream));
    Registration registration{.stream = std::move(stream), .done = {}};
    auto done = registration.done.get_future();
    {
      std::lock_guard held(lock_);
      pending_.push_back(std::move(registration));
    }
    std::uint64_t one = 1;
    [[maybe_unused]] auto ignored = ::write(wake_.get(), &one, sizeof one);
    return done.get();
  }

 private:
  Status arm(std::unique_ptr<Stream> stream) {
    epoll_event event{};
    event.events = EPOLLIN | EPOLLET;
    event.data.ptr = stream.get();
    if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, stream->file->fd(), &event) != 0) {
      return std::unexpected(IoError::from_errno(errno, "read loop"));
    }
    if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, stream->file->wake_fd(), &event) != 0) {
      auto error = IoError::from_errno(errno, "read loop");
      ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, stream->file->fd(), nullptr);
      return std::unexpected(error);
    }
    // Looked at once at the start: output already there gives no edge of its own.
    stream->queued = true;
    ready_.push_back(stream.get());
    streams_.push_back(std::move(stream));
    return {};
  }

  void take_registrations() {
    std::uint64_t count = 0;
    [[maybe_unused]] auto ignored = ::read(wake_.get(), &count, sizeof count);
    std::deque<Registration> taken;
    {
      std::lock_guard held(lock_);
      taken.swap(pending_);
    }
    for (auto& registration : taken)
      registration.done.set_value(arm(std::move(registration.stream)));
  }

  void run() {
    current_loop = this;
    std::array<epoll_event, kEventsPerWait> events{};
    auto buffer = std::make_unique_for_overwrite<std::byte[]>(kOutputReadSize);
    for (;;) {
      // While terminals have output, only look for news; else wait for it.
      int n = ::epoll_wait(epoll_.get(), events.data(), kEventsPerWait, ready_.empty() ? -1 : 0);
      for (int i = 0; i < n; ++i) {
        auto* stream = static_cast<Stream*>(events[i].data.ptr);
        if (stream == nullptr) {
          take_registrations();
        } else if (!stream->queued && !stream->ended) {
          stream->queued = true;
          ready_.push_back(stream);
        }
      }
      // One turn: every terminal on the list now gets one read.
      for (std::size_t turn = ready_.size(); turn > 0; --turn) {
        Stream* stream = ready_.front();
        ready_.pop_front();
        stream->queued = false;
        if (read_once(*stream, std::span(buffer.get(), kOutputReadSize))) {
          stream->queued = true;
          ready_.push_back(stream);
        }
      }
      // Out of the set since they ended, so no later report names them. Looked for only
      // after a turn that ended one: a streaming seat's turns stay free of the others.
      if (std::exchange(any_ended_, false)) {
        std::erase_if(streams_, [](const std::unique_ptr<Stream>& s) { return s->ended; });
      }
    }
  }

  // One read; true when the terminal may hold more.
  bool read_once(Stream& stream, std::span<std::byte> buffer) {
    if (!stream.handler->reading()) return end(stream);
    for (;;) {
      ssize_t n = ::read(stream.file->fd(), buffer.data(), buffer.size());
      if (n > 0) {
        stream.handler->output(
            std::span<const std::byte>(buffer.data(), static_cast<std::size_t>(n)));
        return true;
      }
      if (n < 0 && errno == EINTR) continue;
      // The end of the child side shows as EIO on Linux.
      if (n == 0 || errno != EAGAIN) return end(stream);
      stream.handler->idle();
      // A destroyed master ends the output once what it held is read.
      if (stream.file->closed()) return end(stream);
      return false;
    }
  }

  bool end(Stream& stream) {
    ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, stream.file->fd(), nullptr);
    ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, stream.file->wake_fd(), nullptr);
    stream.ended = true;
    any_ended_ = true;
    stream.handler->ended();
    return false;
  }

  UniqueFd epoll_;
  UniqueFd wake_;
  // Guards `pending_`, held only for a push or a swap: nothing else is taken under it.
  std::mutex lock_;
  std::deque<Registration> pending_;
  // The loop thread's own:
  std::deque<Stream*> ready_;
  std::vector<std::unique_ptr<Stream>> streams_;
  bool any_ended_ = false;
};

// The loops, started as terminals come, each new terminal on the next in turn. Never
// destroyed: their threads run to the process's end.
class Loops {
 public:
  static Loops& instance() {
    static Loops* const loops = new Loops;
    return *loops;
  }

  Result<ReadLoop*> next() {
    std::lock_guard held(lock_);
    const std::size_t slot = next_++ % loops_.size();
    if (!loops_[slot]) {
      auto loop = std::make_unique<ReadLoop>();
      if (auto started = loop->start(); started) {
        loops_[slot] = std::move(loop);
      } else {
        // The loops already running will do; without one there is no reading.
        for (auto& running : loops_) {
          if (running) return running.get();
        }
        return std::unexpected(started.error());
      }
    }
    return loops_[slot].get();
  }

 private:
  Loops() : loops_(std::clamp(std::thread::hardware_concurrency() / 2, 1U, kMaxLoops)) {}

  // Guards `loops_` and `next_`. Starting a slot's loop under it may take one other lock,
  // the thread starter's (base/thread.cpp, only while a test refuses thread starts).
  std::mutex lock_;
  std::vector<std::unique_ptr<ReadLoop>> loops_;
  std::size_t next_ = 0;
};

}  // namespace

Status watch_output(PtyReader reader, std::unique_ptr<OutputHandler> handler) {
  Result<ReadLoop*> loop = current_loop;
  if (current_loop == nullptr) loop = Loops::instance().next();
  if (!loop) return std::unexpected(loop.error());
  auto stream = std::make_unique<Stream>();
  stream->file = std::move(reader.file_);
  stream->handler = std::move(handler);
  return (*loop)->add(std::move(stream));
}

}  // namespace vyr::platform
