// A seat's output reader: reads the terminal's output in chunks of at most 8192 bytes on a
// shared read loop (platform/pty_output.h), answers every cursor-position query in it, then
// hands the chunk to the seat's sink.
//
// Order within one chunk: the replies to the queries the chunk completes are handed to the
// seat's reply path before the chunk reaches the sink. The matcher's state carries from one
// read to the next, so a query split across reads is answered on the read that completes
// it. The loop holds no lock while reading or while the sink runs, and allocates nothing
// per chunk: the sink is lent a view of the loop's one buffer. The sink shares its loop
// with other seats' readers: it must not wait (on a client, say), only hand on.
//
// The reader must never wait for the seat's input: a program that asks where the cursor is
// and then keeps printing without reading its input would otherwise stop the reader behind
// a blocked input write, and itself behind the reader. A seat whose input has a writer of
// its own (the broker's input queue) takes the replies there, to be written between two
// input chunks; written straight through the terminal's writer lock they are safe only
// where nothing else writes to the seat.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>

#include "platform/pty.h"
#include "platform/pty_output.h"
#include "term/pty.h"

namespace vyr::term {

// ESC [ 6 n: the terminal asks where the cursor is.
inline constexpr std::array<std::byte, 4> CURSOR_QUERY = {std::byte{0x1B}, std::byte{'['},
                                                          std::byte{'6'}, std::byte{'n'}};
// ESC [ 1 ; 1 R: row 1, column 1, whatever the screen holds.
inline constexpr std::array<std::byte, 6> CURSOR_REPLY = {std::byte{0x1B}, std::byte{'['},
                                                          std::byte{'1'},  std::byte{';'},
                                                          std::byte{'1'},  std::byte{'R'}};

inline constexpr std::size_t kReadChunk = platform::kOutputReadSize;

// Called once per read, on the read loop, in order, with 1 to 8192 bytes that are lent for
// the call only. The reader owns the sink and releases it when it ends.
using OutputSink = std::move_only_function<void(std::span<const std::byte>)>;

// Takes the replies owed for `count` cursor queries found in one chunk; called on the
// read loop before that chunk reaches the sink. It must not wait for the seat's input.
using ReplySink = std::move_only_function<void(std::uint64_t count)>;

// Called on the read loop each time the reader is about to wait for output, and once
// more when the output ends: a sink that holds back the wake-ups of the threads it feeds
// while output streams in hands them out here, so nothing it took waits longer than the
// stream's next pause.
using WaitHook = std::function<void()>;

// Writes the replies straight into the seat: all of one chunk's under one hold of the
// writer lock, then one flush, so they never land inside another holder's write. A broken
// lock skips them, and failed writes are ignored: the output must flow on regardless.
ReplySink replies_through(SharedWriter writer);

// How many leading bytes of CURSOR_QUERY are matched so far (0 to 3).
struct QueryMatcher {
  unsigned state = 0;
};

// The number of queries completed inside `bytes`; `matcher` carries on to the next call.
std::uint64_t count_cursor_queries(QueryMatcher& matcher, std::span<const std::byte> bytes);

// The handle the broker keeps for a seat's reader. The reader holds its own references to
// the flag and the counters, so dropping the handle does not affect it.
struct ReaderHandle {
  // Tested before every read: once true the reader ends (a read already waiting is not cut
  // short). Nothing in the seat's life sets it: the reader ends at the end of the output,
  // which closing the session brings about.
  std::shared_ptr<std::atomic<bool>> stop;
  std::shared_ptr<std::atomic<std::uint64_t>> cursor_replies;
  std::shared_ptr<std::atomic<std::uint64_t>> bytes_read;
};

// Takes the session's output stream and starts its reader, which hands its cursor replies
// to `replies`. A second call for the same session releases `sink` and fails with
// `ReaderTaken`; the first reader runs on.
TermResult<ReaderHandle> attach_reader(const PtySession& session, OutputSink sink,
                                       ReplySink replies);
// The same, calling `before_wait` as `WaitHook` says.
TermResult<ReaderHandle> attach_reader(const PtySession& session, OutputSink sink,
                                       ReplySink replies, WaitHook before_wait);
// The same, replying straight through the session's writer (`replies_through`).
TermResult<ReaderHandle> attach_reader(const PtySession& session, OutputSink sink);

// Starts the reader on `stream`. Fails only when the system refuses the read loop its
// thread or its wait (an `Io` error); the stream, the reply path and the sink are released
// then.
TermResult<ReaderHandle> start_reader(platform::PtyReader stream, ReplySink replies,
                                      OutputSink sink, WaitHook before_wait = {});

}  // namespace vyr::term
