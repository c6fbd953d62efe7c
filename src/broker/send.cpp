/*
 * Builds length-prefixed frames and writes them to a client connection. A frame is one shared
 * buffer, allocated alone or carved from an arena so that successive frames can lie back to back.
 * `join_frames` uses that layout to hand a run to one write without copying, and copies into the
 * caller's scratch otherwise. Writers take turns under the lock around the send half; the shutdown
 * flag is also set outside it and makes later writes fail. The rest is a trace switch read from
 * the environment and a line writer for standard error.
 */
#include "broker/send.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "base/bytes.h"
#include "base/env.h"
#include "proto/base64.h"
#include "proto/codec.h"
#include "proto/frame.h"
#include "proto/msg.h"

namespace vyr::broker {

namespace {

constexpr std::size_t kLengthBytes = 4;

void put_length(char* out, std::size_t body_size) {
  store_be(std::span<char, 4>(out, 4), static_cast<std::uint32_t>(body_size));
}

}  // namespace

Frame Frame::allocate(std::size_t size) {
  Frame frame;
  // The first test also keeps the unsigned subtraction from wrapping: size 3 stops there, size 4
  // is a frame with an empty body. A refused size yields an empty frame, which callers must test
  // before writing into it.
  if (size < kLengthBytes || size - kLengthBytes > proto::MAX_FRAME_LEN) return frame;
  frame.bytes_ = std::make_shared_for_overwrite<char[]>(size);
  frame.size_ = size;
  return frame;
}

Frame Frame::allocate(std::size_t size, FrameArena& arena) {
  Frame frame;
  if (size < kLengthBytes || size - kLengthBytes > proto::MAX_FRAME_LEN) return frame;
  frame.bytes_ = arena.carve(size);
  frame.size_ = size;
  return frame;
}

std::shared_ptr<char[]> FrameArena::carve(std::size_t size) {
  // Small frames get their own allocation, so holding one does not keep a whole block alive.
  if (size < kArenaSmallFrame) return std::make_shared_for_overwrite<char[]>(size);
  // With 1000 bytes of capacity and 900 used, a 200-byte carve abandons the last 100 and opens a
  // block of 2000, or of `kArenaBlockBytes` if that is less. A frame larger than that sets the
  // block's size itself.
  if (capacity_ - used_ < size) {
    std::size_t grown =
        capacity_ == 0 ? kArenaFirstBlockBytes : std::min(2 * capacity_, kArenaBlockBytes);
    capacity_ = std::max(size, grown);
    block_ = std::make_shared_for_overwrite<char[]>(capacity_);
    used_ = 0;
  }
  // Shares ownership of the whole block while pointing into it, so a replaced block lives until
  // its last frame is gone.
  std::shared_ptr<char[]> carved(block_, block_.get() + used_);
  used_ += size;
  return carved;
}

bool follows(const Frame& previous, const Frame& next) {
  return previous.bytes().data() + previous.size() == next.bytes().data();
}

Frame Frame::of_body(std::string_view body) {
  Frame frame = allocate(body.size() + kLengthBytes);
  if (frame.empty()) return frame;
  // The prefix counts the body alone: a 5-byte body makes a 9-byte frame whose prefix says 5.
  put_length(frame.data(), body.size());
  std::memcpy(frame.data() + kLengthBytes, body.data(), body.size());
  return frame;
}

Frame Frame::of(const proto::Envelope& envelope) {
  return of_body(proto::encode_envelope(envelope));
}

Frame output_frame(std::uint64_t session_id, std::uint64_t seq, std::span<const std::byte> chunk) {
  Frame frame = Frame::allocate(proto::output_frame_size(session_id, seq, chunk.size()));
  if (frame.empty()) return frame;
  proto::write_output_frame(frame.data(), session_id, seq, chunk);
  return frame;
}

Frame output_frame(std::uint64_t session_id, std::uint64_t seq, std::span<const std::byte> chunk,
                   FrameArena& arena) {
  Frame frame = Frame::allocate(proto::output_frame_size(session_id, seq, chunk.size()), arena);
  if (frame.empty()) return frame;
  proto::write_output_frame(frame.data(), session_id, seq, chunk);
  return frame;
}

ConnSink::ConnSink(platform::SendHalf send) : send_(std::move(send)) {
  auto held = send_.lock();
  (*held)->set_write_timeout(kConnWriteLimit);
  // Points at the send half inside `send_`, so that `shutdown` can reach it without the lock.
  shutdown_handle_ = &**held;
}

bool ConnSink::write(const Frame& frame) {
  auto held = send_.lock();
  if (!held) return false;
  return write_locked(**held, frame.bytes());
}

std::span<const std::byte> join_frames(std::span<const Frame> frames, std::string& scratch) {
  if (frames.empty()) return {};
  std::size_t total = frames.front().size();
  bool in_a_row = true;
  for (std::size_t i = 1; i < frames.size() && in_a_row; ++i) {
    in_a_row = follows(frames[i - 1], frames[i]);
    total += frames[i].size();
  }
  // `total` is complete only if the loop saw every frame, which `in_a_row` still being true
  // proves. The result borrows the frames' memory, or `scratch` below, and is valid only while
  // that stays unchanged.
  if (in_a_row) return {frames.front().bytes().data(), total};
  scratch.clear();
  for (const Frame& frame : frames) {
    scratch.append(reinterpret_cast<const char*>(frame.bytes().data()), frame.size());
  }
  return std::as_bytes(std::span(scratch));
}

bool ConnSink::write_all(std::span<const Frame> frames, std::string& scratch) {
  if (frames.empty()) return true;
  // Joined before locking, so other writers do not wait for the copy.
  auto bytes = join_frames(frames, scratch);
  auto held = send_.lock();
  if (!held) return false;
  return write_locked(**held, bytes);
}

bool ConnSink::write_locked(platform::SendHalf& send, std::span<const std::byte> bytes) {
  // Tested under the lock, so a writer that queued behind a failed write sends nothing after it.
  if (shut_down_.load(std::memory_order_acquire)) return false;
  if (send.write_all(bytes)) return true;
  // A frame that went out in part leaves the stream out of step, and one that timed out
  // means the client stopped reading: either way this connection is over.
  shut_down_.store(true, std::memory_order_release);
  send.shutdown();
  return false;
}

void ConnSink::shutdown() noexcept {
  shut_down_.store(true, std::memory_order_release);
  // The send half's shutdown is safe from any thread without its lock; taking the lock
  // here would wait for a writer stuck on this very client.
  shutdown_handle_->shutdown();
}

void send_envelope(ConnSink& conn, const proto::Envelope& envelope) {
  conn.write(Frame::of(envelope));
}

void send_error(ConnSink& conn, std::string_view message) {
  send_envelope(conn, proto::error_envelope(message));
}

bool read_wedge_trace_switch() {
  return env_var_os("VYR_WEDGE_TRACE").has_value();
}

bool wedge_trace_enabled() {
  // Initialised once, on the first call; later changes to the environment have no effect.
  static const bool enabled = read_wedge_trace_switch();
  return enabled;
}

void wedge_trace(std::string_view message) {
  wedge_trace_fmt("{}", message);
}

namespace detail {

void write_stderr_line(fmt::memory_buffer& line) {
  line.push_back('\n');
  // Standard error is unbuffered: one fwrite is one write, so lines never mix.
  std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace detail

}  // namespace vyr::broker
