/*
 * Builds length-prefixed frames from envelopes and turns received bodies back into envelopes, with
 * oversized or unreadable bodies reported as invalid data.
 */
#include "proto/frame.h"

#include <fmt/format.h>

#include "base/bytes.h"

namespace vyr::proto {

IoError frame_too_large(std::uint64_t length) {
  return IoError::make(ErrorKind::InvalidData, fmt::format("frame too large: {} bytes", length));
}

std::uint32_t frame_length(std::span<const std::byte, 4> header) {
  return load_be<std::uint32_t>(header);
}

void put_frame_length(std::span<std::byte, 4> header, std::uint32_t length) {
  store_be(header, length);
}

Result<Envelope> envelope_from_body(std::string_view body) {
  auto envelope = decode_envelope(body);
  if (!envelope) {
    return std::unexpected(
        IoError::make(ErrorKind::InvalidData, std::move(envelope.error().message)));
  }
  return std::move(*envelope);
}

Status append_frame(std::string& out, const Envelope& envelope) {
  // Space for the header is reserved first, because the length is known only once the body stands
  // behind it; `start` is an offset since growing `out` may move its buffer.
  const std::size_t start = out.size();
  out.append(4, '\0');
  append_envelope(out, envelope);
  const std::size_t body = out.size() - start - 4;
  if (body > MAX_FRAME_LEN) {
    // Drops the reserved header along with the body.
    out.resize(start);
    return std::unexpected(frame_too_large(body));
  }
  put_frame_length(std::span<std::byte, 4>(reinterpret_cast<std::byte*>(out.data() + start), 4),
                   static_cast<std::uint32_t>(body));
  return {};
}

}  // namespace vyr::proto
