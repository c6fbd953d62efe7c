// The client send path and the trace switch.
//
// Many threads write to one client connection: the connection's own thread with its
// replies, the pumps of the seats it controls or views, the exit announcements and the
// network host. Every one of them writes through the connection's `ConnSink`, one whole
// frame per hold of its send lock, so frames never interleave.
//
// Frames are encoded before the lock is taken (`Frame`): the lock covers the socket write
// only. A frame is immutable and shared, so one output chunk is encoded once and the same
// bytes go to the controller, every viewer and the ring.
//
// No frame ever goes out with a body over the protocol's limit: every client refuses one
// and drops its connection. Such a frame is refused where it is encoded and stays empty,
// and an empty frame writes nothing, as a refused frame write is dropped by its sender.
//
// A client that stops reading must not hold anyone else up: every write is bounded by
// `kConnWriteLimit`, and a write that fails or cannot finish in time shuts the connection
// down both ways. Its reader then sees the end, its pumps fail their next write and the
// connection's clean-up runs. Only that client's own writers ever wait on its lock.
//
// The end of a connection's reading side (a half-close, a malformed frame) shuts nothing:
// the clean-up detaches the connection, its pumps write what was already queued for it,
// and the socket closes when the last share of its `ConnSink` goes.
//
// Lock order: a `ConnSink`'s send lock is a leaf. It is never taken while the session table
// or a seat's output log is held (the network host's stream and presence logs are the one
// exception: they stay locked while their subscriber's lock is taken).
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "base/breakable_lock.h"
#include "platform/local_socket.h"

namespace vyr::proto {
struct Envelope;
}

namespace vyr::broker {

// The most bytes a pump hands to one write when it catches up: enough to cut system calls
// and wake-ups by an order of magnitude, small enough that other writers to the same client
// (a reply, an exit notice) wait only briefly for the send lock.
inline constexpr std::size_t kWriteBatchBytes = 64 * 1024;

// How long one write may take to reach a client's socket. A client that has not taken
// its bytes off its socket in that time is treated as gone: waiting longer would hold its
// seat's pumps and exit announcement hostage.
inline constexpr std::chrono::milliseconds kConnWriteLimit{5000};

class FrameArena;

// One encoded frame: the 4-byte big-endian length followed by the JSON body, in one
// block that is shared read-only by everyone it goes to. A body over the protocol's limit
// gives an empty frame, which writes nothing.
class Frame {
 public:
  Frame() = default;
  // A block of `size` bytes (length and body) to fill in through `data()` before the frame
  // is shared; empty when the body would be over the limit.
  static Frame allocate(std::size_t size);
  // The same, carved from `arena`.
  static Frame allocate(std::size_t size, FrameArena& arena);
  // The frame of an envelope, encoded as the protocol layer writes it.
  static Frame of(const proto::Envelope& envelope);
  // A frame around an already encoded JSON body.
  static Frame of_body(std::string_view body);

  char* data() { return const_cast<char*>(bytes_.get()); }
  std::span<const std::byte> bytes() const { return std::as_bytes(std::span(bytes_.get(), size_)); }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // The JSON body, after the length prefix.
  std::string_view body() const {
    return size_ < 4 ? std::string_view{} : std::string_view(bytes_.get() + 4, size_ - 4);
  }

 private:
  std::shared_ptr<const char[]> bytes_;
  std::size_t size_ = 0;
};

// Where one writer's frames are carved one after another from shared blocks, so frames
// made in a row lie in a row in memory and a pump writes a run of them with one system call
// without first copying them together. A block lives as long as any frame carved from it.
// Small frames (a prompt, an echo) get blocks of their own: an idle seat keeps no block
// beyond what its last frames need.
class FrameArena {
 public:
  FrameArena() = default;
  // A copy starts with no block: two arenas carving from one block would hand out the
  // same bytes twice.
  FrameArena(const FrameArena&) {}
  FrameArena& operator=(const FrameArena&) = delete;

  // `size` bytes carved from the current block, or a new one; a block of its own for a
  // small frame.
  std::shared_ptr<char[]> carve(std::size_t size);

 private:
  std::shared_ptr<char[]> block_;
  std::size_t used_ = 0;
  std::size_t capacity_ = 0;
};

// Frames smaller than this are not carved from an arena's block.
inline constexpr std::size_t kArenaSmallFrame = 1024;
// An arena's first block: a seat that prints one screenful now and then keeps little.
inline constexpr std::size_t kArenaFirstBlockBytes = 16 * 1024;
// Its largest block, reached by doubling while output streams: a few write batches' worth,
// so a batch crosses into a new block rarely.
inline constexpr std::size_t kArenaBlockBytes = 4 * kWriteBatchBytes;

// The "output" event of one chunk, encoded in one pass into one block: the hot path of
// every seat, so nothing is built twice and nothing else is allocated. Empty for a chunk
// whose event would be over the frame limit.
Frame output_frame(std::uint64_t session_id, std::uint64_t seq, std::span<const std::byte> chunk);
// The same, carved from `arena`.
Frame output_frame(std::uint64_t session_id, std::uint64_t seq, std::span<const std::byte> chunk,
                   FrameArena& arena);

// Whether `next` starts where `previous` ends in memory.
bool follows(const Frame& previous, const Frame& next);

// The send half of one client connection behind its send lock. Shared by reference count;
// a connection is recognised by the identity of this object, never by its contents.
class ConnSink {
 public:
  explicit ConnSink(platform::SendHalf send);
  ConnSink(const ConnSink&) = delete;
  ConnSink& operator=(const ConnSink&) = delete;

  enum class WriteOutcome { Written, Skipped, Failed };

  // Writes one whole frame. False when it did not go out: the connection is shut down (or
  // was already), or its send lock is broken.
  bool write(const Frame& frame);
  // Writes whole frames, in order, in one system call: a pump that fell behind catches up
  // with one write and one wake-up of its client instead of one per frame. `scratch` is
  // the caller's reusable buffer.
  bool write_all(std::span<const Frame> frames, std::string& scratch);
  // Writes the frames only when `still_wanted()`, evaluated while the send lock is held,
  // says so; used where a newer writer may have taken over this connection's stream.
  template <class Pred>
  WriteOutcome write_if(std::span<const Frame> frames, std::string& scratch, Pred&& still_wanted);
  // Ends the connection both ways; safe from any thread, at any time.
  void shutdown() noexcept;

 private:
  bool write_locked(platform::SendHalf& send, std::span<const std::byte> bytes);
  BreakableLock<platform::SendHalf> send_;
  // The same send half, for `shutdown` only: that call is safe without the send lock, and
  // must not wait for a writer that is stuck on this client.
  const platform::SendHalf* shutdown_handle_ = nullptr;
  std::atomic<bool> shut_down_{false};
};

using ConnRef = std::shared_ptr<ConnSink>;

// The bytes of several frames back to back: their own memory when they lie in a row (one
// frame, or a run carved in a row from one arena block), else copied into `scratch`.
std::span<const std::byte> join_frames(std::span<const Frame> frames, std::string& scratch);

template <class Pred>
ConnSink::WriteOutcome ConnSink::write_if(std::span<const Frame> frames, std::string& scratch,
                                          Pred&& still_wanted) {
  auto bytes = join_frames(frames, scratch);  // before the lock: it only covers the write
  auto held = send_.lock();
  if (!held) return WriteOutcome::Failed;
  if (!still_wanted()) return WriteOutcome::Skipped;
  return write_locked(**held, bytes) ? WriteOutcome::Written : WriteOutcome::Failed;
}

// Writes the envelope to the client; a failed write is dropped (the connection's own
// reader notices the end).
void send_envelope(ConnSink& conn, const proto::Envelope& envelope);
// Sends an "error" event carrying `message`.
void send_error(ConnSink& conn, std::string_view message);

// Whether `VYR_WEDGE_TRACE` was present at the first call; never re-read.
bool wedge_trace_enabled();
bool read_wedge_trace_switch();

// Writes "WEDGE_TRACE: <message>" and a line end to standard error, whatever the switch
// says, as one write so lines of different threads never mix.
void wedge_trace(std::string_view message);

namespace detail {
void write_stderr_line(fmt::memory_buffer& line);
}

// `wedge_trace` of a formatted message, built in place without a heap allocation.
template <class... Args>
void wedge_trace_fmt(fmt::format_string<Args...> format, Args&&... args) {
  fmt::memory_buffer line;
  line.append(std::string_view("WEDGE_TRACE: "));
  fmt::format_to(std::back_inserter(line), format, std::forward<Args>(args)...);
  detail::write_stderr_line(line);
}

// One optional trace line (it begins "WEDGE_TRACE " itself); the caller checks the switch.
template <class... Args>
void trace_line(fmt::format_string<Args...> format, Args&&... args) {
  fmt::memory_buffer line;
  fmt::format_to(std::back_inserter(line), format, std::forward<Args>(args)...);
  detail::write_stderr_line(line);
}

// A line that is always written (not a trace line), e.g. "DBG unsubscribe: no session 7".
template <class... Args>
void stderr_line(fmt::format_string<Args...> format, Args&&... args) {
  trace_line(format, std::forward<Args>(args)...);
}

}  // namespace vyr::broker
