// An in-memory bidirectional byte pipe for tasks: two ends, each split into a read half
// and a write half. Each direction buffers 65,536 bytes; a writer waits while its buffer is
// full, which is the backpressure a slow reader puts on a fast writer.
//
// A read after the writer finished (or dropped its half) returns end of stream once the
// buffered bytes are read. A write after the reader dropped its half fails. `break_pipe`
// fails every later and parked operation of both directions with one error (a connection
// that closed under its streams).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>

#include <asio/awaitable.hpp>

#include "base/io_error.h"

namespace vyr {

// Bytes buffered per direction: the most a writer gets ahead of its reader.
inline constexpr std::size_t kPipeBufferBytes = 65536;

namespace detail {
struct PipeDirection;
}
struct Pipe;

class PipeReader {
 public:
  PipeReader(PipeReader&&) noexcept = default;
  PipeReader& operator=(PipeReader&&) noexcept;
  ~PipeReader();

  // Up to `out.size()` bytes as soon as any are there; 0 means end of stream (or an empty
  // `out`).
  asio::awaitable<Result<std::size_t>> read_some(std::span<std::uint8_t> out);
  // Exactly `out.size()` bytes; end of stream first is an UnexpectedEof error.
  asio::awaitable<Status> read_exact(std::span<std::uint8_t> out);

 private:
  friend struct Pipe make_pipe();
  explicit PipeReader(std::shared_ptr<detail::PipeDirection> d) : dir_(std::move(d)) {}
  std::shared_ptr<detail::PipeDirection> dir_;
};

class PipeWriter {
 public:
  PipeWriter(PipeWriter&&) noexcept = default;
  PipeWriter& operator=(PipeWriter&&) noexcept;
  // Dropping the write half ends the stream as `finish` does.
  ~PipeWriter();

  // Waits for room as often as needed; fails when the reader is gone or the pipe broke.
  asio::awaitable<Status> write_all(std::span<const std::uint8_t> bytes);
  // Ends this direction: the reader sees end of stream after the buffered bytes.
  Status finish();
  // Bytes this writer has put into the pipe over its life, including those of a write cut
  // off while it waited for room.
  std::uint64_t bytes_taken() const;

 private:
  friend struct Pipe make_pipe();
  explicit PipeWriter(std::shared_ptr<detail::PipeDirection> d) : dir_(std::move(d)) {}
  std::shared_ptr<detail::PipeDirection> dir_;
};

// One end of a pipe: what it reads is what the other end writes.
struct PipeEnd {
  PipeReader reader;
  PipeWriter writer;
};

// Breaks a pipe from outside: every operation of both directions, parked or later, fails
// with the given error. Holds the pipe weakly.
class PipeBreaker {
 public:
  void break_pipe(const IoError& error) const;

 private:
  friend struct Pipe make_pipe();
  std::weak_ptr<detail::PipeDirection> a_to_b_;
  std::weak_ptr<detail::PipeDirection> b_to_a_;
};

struct Pipe {
  PipeEnd a;
  PipeEnd b;
  PipeBreaker breaker;
};

Pipe make_pipe();

}  // namespace vyr
