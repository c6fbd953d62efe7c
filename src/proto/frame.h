// Frames: a 4-byte big-endian body length, then the JSON body of one envelope.
//
//   Result<Envelope> e = read_ipc_frame(recv_half);   // blocks for one whole frame
//   Status s = write_ipc_frame(send_half, envelope);   // header, body, flush
//
// Both work on any blocking byte stream: a reader has `Result<size_t> read(span<byte>)`
// (0 at end of stream), a writer `Status write_all(span<const byte>)` (which repeats
// partial and interrupted writes and fails with kind write zero when nothing is taken) and
// optionally `Status flush()`. Neither keeps state or recovers a stream after an error:
// after a failed read the caller stops reading that connection. Writers sharing one stream
// must hold a lock around the whole call (header and body are two writes).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "base/io_error.h"
#include "proto/codec.h"

namespace vyr::proto {

// The largest body accepted on reading and writing, inclusive: it also bounds what one
// header can make a reader allocate.
inline constexpr std::uint32_t MAX_FRAME_LEN = 16 * 1024 * 1024;

template <class S>
concept ByteReader = requires(S& stream, std::span<std::byte> buffer) {
  { stream.read(buffer) } -> std::same_as<Result<std::size_t>>;
};

template <class S>
concept ByteWriter = requires(S& stream, std::span<const std::byte> bytes) {
  { stream.write_all(bytes) } -> std::same_as<Status>;
};

// "frame too large: {} bytes", of kind invalid data.
IoError frame_too_large(std::uint64_t length);
std::uint32_t frame_length(std::span<const std::byte, 4> header);
void put_frame_length(std::span<std::byte, 4> header, std::uint32_t length);
// A frame body turned into an envelope; failures are invalid data with the reader's text.
Result<Envelope> envelope_from_body(std::string_view body);
// The whole frame (header and body) of `envelope`, appended to `out`. Fails only when the
// body would exceed MAX_FRAME_LEN; `out` is then as it was.
Status append_frame(std::string& out, const Envelope& envelope);

// Fills `buffer` completely; an end of stream first is an unexpected end of file.
template <ByteReader S>
Status read_exact(S& stream, std::span<std::byte> buffer) {
  while (!buffer.empty()) {
    auto n = stream.read(buffer);
    if (!n) {
      if (n.error().kind == ErrorKind::Interrupted) continue;
      return std::unexpected(std::move(n.error()));
    }
    if (*n == 0) return fail(ErrorKind::UnexpectedEof, "failed to fill whole buffer");
    buffer = buffer.subspan(*n);
  }
  return {};
}

template <ByteReader S>
Result<Envelope> read_ipc_frame(S& stream) {
  std::array<std::byte, 4> header;
  if (auto read = read_exact(stream, std::span(header)); !read) {
    return std::unexpected(std::move(read.error()));
  }
  const std::uint32_t length = frame_length(header);
  if (length > MAX_FRAME_LEN) return std::unexpected(frame_too_large(length));
  std::string body(length, '\0');
  if (auto read = read_exact(stream, std::as_writable_bytes(std::span(body))); !read) {
    return std::unexpected(std::move(read.error()));
  }
  return envelope_from_body(body);
}

template <ByteWriter S>
Status write_ipc_frame(S& stream, const Envelope& envelope) {
  std::string body = encode_envelope(envelope);
  if (body.size() > MAX_FRAME_LEN) return std::unexpected(frame_too_large(body.size()));
  std::array<std::byte, 4> header;
  put_frame_length(header, static_cast<std::uint32_t>(body.size()));
  if (auto written = stream.write_all(std::span<const std::byte>(header)); !written) {
    return written;
  }
  if (auto written = stream.write_all(std::as_bytes(std::span(body))); !written) return written;
  if constexpr (requires {
                  { stream.flush() } -> std::same_as<Status>;
                }) {
    return stream.flush();
  }
  return {};
}

}  // namespace vyr::proto
