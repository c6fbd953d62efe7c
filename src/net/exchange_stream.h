// The one bidirectional stream of a seed-proof exchange and its sync phases, with the framing
// rules both sides keep so that no side ever waits for a frame that cannot come:
// - no body over the readers' limit is ever sent: such a write finishes the send half
//   instead, so the peer reads the end of the stream at once rather than a length it must
//   refuse;
// - a peer's length that is refused leaves its body unread in the stream, so every later
//   read on this stream is none instead of starting inside that body;
// - after the send half is finished, every write is refused without touching the stream.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "base/bytes.h"
#include "base/task.h"
#include "net/endpoint.h"

namespace vyr::net {

class ExchangeStream {
 public:
  explicit ExchangeStream(BiStream stream);

  // One body of 1 to 65,536 bytes, or none (the stream ended or failed, the length was
  // refused now or earlier).
  Task<std::optional<Bytes>> read_frame();
  // False when nothing or not all was written: the write failed, the send half is finished,
  // or the body is over the limit (the send half is then finished in its place).
  Task<bool> write_frame(std::span<const std::uint8_t> body);
  // Ends this side's sending; a failure is of no interest to the exchange.
  Task<void> finish();

  bool out_of_step() const { return out_of_step_; }

 private:
  BiStream stream_;
  bool out_of_step_ = false;
  bool finished_ = false;
};

}  // namespace vyr::net
