// Reading terminals' output without a thread per terminal.
//
// `watch_output` hands a terminal's output stream to a read loop, which reads it whenever
// the terminal has output and gives each read to the stream's handler. On POSIX a few loop
// threads each wait on many terminals at once and take turns among those with output: one
// read per terminal per turn, so a terminal that streams without pause, or a handler that
// takes its time, holds the others on its loop up by one read at most. The loops share one
// read buffer each, so an idle terminal costs no buffer. On Windows each stream has a
// thread of its own, as a pseudo console's pipes cannot be waited on together.
//
// A handler is called from one thread at a time, in this order: `reading` before every
// read; `output` with each read's bytes; `idle` each time a read finds nothing and the
// loop turns to wait for the terminal; `ended` once, last. It is destroyed right after
// `ended`, on the loop. No call may wait long: the other terminals of its loop wait.
#pragma once

#include <cstddef>
#include <memory>
#include <span>

#include "base/io_error.h"
#include "platform/pty.h"

namespace vyr::platform {

// The most one read takes; a terminal hands out about 4 KiB at a time anyway.
inline constexpr std::size_t kOutputReadSize = 8192;

class OutputHandler {
 public:
  virtual ~OutputHandler() = default;
  // Tested before every read: false ends the stream as its end would (a wait already
  // under way is not cut short).
  virtual bool reading() = 0;
  // One read's bytes, 1 to `kOutputReadSize` of them, lent for the call only.
  virtual void output(std::span<const std::byte> chunk) = 0;
  // A read found nothing: the loop is about to wait for this terminal.
  virtual void idle() = 0;
  // The end: every holder of the child side is gone, the `PtyMaster` was destroyed, a read
  // failed, or `reading` said false.
  virtual void ended() = 0;
};

// Starts reading `reader` into `handler` (see above). Fails only when the system refuses
// the loop its thread or its wait; `reader` and `handler` are released then, uncalled.
Status watch_output(PtyReader reader, std::unique_ptr<OutputHandler> handler);

}  // namespace vyr::platform
