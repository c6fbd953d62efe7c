// A seat's input path: one bounded queue drained by one writer thread into the seat, and
// the injection floor that holds controller input back while a translator injects keys.
//
// The writer thread is the only one that writes to the seat. It gives its thread back
// after a second without work, and the next chunk or reply starts another, so an idle seat
// holds no writer thread and a busy one never more than one. The output reader hands it
// the replies to the program's cursor-position queries (`InputWriter::cursor_replies`)
// without waiting, and the thread writes every reply owed ahead of the chunks still
// queued, between two chunks, never inside one. So a program that asks where the cursor
// is while it leaves its input unread gets its answer as soon as it reads on, and its
// output never stops behind an input write that waits for it.
//
// Nobody who feeds a seat ever waits for it: `InputWriter::enqueue` is one non-blocking
// attempt, and a full queue drops the chunk. The loss is published as `input_backpressure`
// in the seat's info.json, on edges only: the first refused chunk after an accepted one
// sets it, the first accepted chunk after a refused one removes it. An atomic swap decides
// which caller saw an edge, so each edge is written once.
//
// The floor is open only while an injection runs. Controller input that arrives then is
// appended to it in arrival order; the injection worker flushes it into the queue after the
// injected keys, popping until it finds the floor empty, and only that empty pop closes the
// floor. So controller bytes keep their order and never overtake injected keys. The floor
// holds at most `kFloorCapacity` bytes: a translator that stalls must not let held input
// grow without bound, so input beyond that is dropped like a chunk a full queue refuses.
//
// Locks: the floor's lock is held for one buffer or one pop, never while enqueueing, never
// together with a translator's locks or the effect journal, and never under the session
// table or an output log. Publishing takes the seat's .info.lock, outside every broker lock.
// The queue's own lock is a leaf: held only to add or take one chunk or the replies owed,
// never while writing to the seat.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/breakable_lock.h"
#include "base/io_error.h"
#include "term/reader.h"

namespace vyr::term {
class PtySession;
}

namespace vyr::broker {

using Bytes = std::vector<std::byte>;

inline constexpr std::size_t kDefaultInputQueueDepth = 4096;

// `VYR_INPUT_QUEUE_DEPTH` read now: a positive decimal number, else 4096.
std::size_t input_queue_depth();
// The same rule applied to a value of the variable (none when it is unset or not Unicode).
std::size_t input_queue_depth_from(const std::optional<std::string>& value);

// Writes one chunk into the seat, blocking as long as the seat takes; failures are the
// seat's business and are not reported. Owns whatever keeps the seat alive.
using SeatInput = std::function<void(std::span<const std::byte>)>;

// The writer thread's queue: chunks in arrival order and the cursor replies owed.
class InputQueue;

class InputWriter {
 public:
  // The seat's writer thread, writing into the seat's pseudo terminal; the queue's depth
  // is read from the environment now. Fails when the thread cannot be started.
  static Result<std::shared_ptr<InputWriter>> create(std::shared_ptr<term::PtySession> pty,
                                                     std::string endpoint);
  // The same around any seat input, with the depth given.
  static Result<std::shared_ptr<InputWriter>> create_with(SeatInput seat, std::string endpoint,
                                                          std::size_t depth);

  InputWriter(std::shared_ptr<InputQueue> queue, std::string endpoint);
  InputWriter(const InputWriter&) = delete;
  InputWriter& operator=(const InputWriter&) = delete;
  // The writer thread writes what is still queued, then ends.
  ~InputWriter();

  // One attempt to queue the chunk; true when the queue took it. Never blocks.
  bool enqueue(Bytes chunk);
  // Counts a chunk that was dropped before reaching the queue as refused, exactly like a
  // full queue (the floor uses it when it is full).
  void refuse();
  // Writes the flag into the seat's info.json; every failure is swallowed.
  void publish_backpressure(bool backed_up) const;
  // Where the seat's output reader hands the replies it owes: never waits, and does not
  // keep the writer thread alive.
  term::ReplySink cursor_replies() const;

  bool backpressure() const { return backpressure_.load(std::memory_order_acquire); }
  const std::string& endpoint() const { return endpoint_; }

 private:
  void accepted();
  std::shared_ptr<InputQueue> queue_;
  std::atomic<bool> backpressure_{false};
  std::string endpoint_;
};

// Most bytes of controller input the floor holds during one injection. Far above what a
// person types or pastes while a translator works, small enough that a stalled translator
// cannot make held input a memory problem.
inline constexpr std::size_t kFloorCapacity = 1024 * 1024;

enum class FloorTake {
  Closed,    // the floor is closed: the caller writes the bytes to the queue itself
  Buffered,  // held for the flush
  Refused,   // the floor is open but full: the bytes are dropped
};

class InjectFloor {
 public:
  void open();
  FloorTake try_buffer(std::span<const std::byte> bytes);
  // Everything held, leaving the floor open; or, when nothing is held, closes the floor.
  std::optional<Bytes> pop_or_close();
  bool is_open() const { return open_; }

 private:
  Bytes buffer_;
  bool open_ = false;
};

using FloorLock = BreakableLock<InjectFloor>;

// Moves everything held on the floor into the seat's queue, then closes the floor.
// Returns how many bytes it handed to the queue (refused ones included).
std::size_t flush_inject_floor(FloorLock& floor, InputWriter& input);

// Offers controller input to the floor when there is one; true when the floor took the
// bytes (held, or dropped because it is full) and the caller must not queue them itself.
bool dispatch_input(FloorLock* floor, InputWriter& input, std::span<const std::byte> bytes);

}  // namespace vyr::broker
