// The two halves of a bidirectional byte stream, read and written by blocking calls, as the
// framed protocols of the mesh and of pairing use them. A QUIC stream, an in-memory pipe or a
// socket can stand behind them; an error's text() is what the protocols quote in their own
// messages.
#pragma once

#include <cstdint>
#include <span>

#include "base/io_error.h"

namespace vyr::net {

class BlockingRecvStream {
 public:
  virtual ~BlockingRecvStream() = default;
  // Fills `out` completely, or fails when the stream ends, is reset or the connection
  // is lost first.
  virtual Status read_exact(std::span<std::uint8_t> out) = 0;
};

class BlockingSendStream {
 public:
  virtual ~BlockingSendStream() = default;
  virtual Status write_all(std::span<const std::uint8_t> bytes) = 0;
  // Tells the peer that nothing more will be written.
  virtual Status finish() = 0;
};

}  // namespace vyr::net
