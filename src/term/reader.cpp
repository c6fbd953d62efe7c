/*
 * Connects a session's output stream to its sink, picking out cursor queries on the way. The
 * attach_reader overloads take the stream and funnel into start_reader, which creates the stop
 * flag and two counters, shares them with a SeatReader and passes that object to
 * platform::watch_output. The reader scans each chunk, passes on any replies owed, then forwards
 * the bytes. The returned handle points at the same flag and counters, so a caller can watch
 * progress from outside the loop.
 */
#include "term/reader.h"

#include <array>
#include <cstring>
#include <memory>

#include "platform/pty_output.h"

namespace vyr::term {

namespace {

// Everything one seat's reader holds, on the read loop: the cursor-query matcher carries
// from one read to the next.
class SeatReader final : public platform::OutputHandler {
 public:
  SeatReader(ReplySink replies, OutputSink sink, WaitHook before_wait, const ReaderHandle& handle)
      : replies_(std::move(replies)),
        sink_(std::move(sink)),
        before_wait_(std::move(before_wait)),
        stop_(handle.stop),
        cursor_replies_(handle.cursor_replies),
        bytes_read_(handle.bytes_read) {}

  // Relaxed order is enough here: the flag publishes no other data, so the loop only has to notice
  // the new value.
  bool reading() override { return !stop_->load(std::memory_order_relaxed); }

  void output(std::span<const std::byte> chunk) override {
    // With no query in the chunk replies_ is not called at all, so ordinary output takes no writer
    // lock through replies_through.
    if (std::uint64_t queries = count_cursor_queries(matcher_, chunk); queries > 0) {
      replies_(queries);
      cursor_replies_->fetch_add(queries, std::memory_order_relaxed);
    }
    sink_(chunk);
    // Counted only after the sink returns, so the total leaves out a chunk the sink is still
    // handling.
    bytes_read_->fetch_add(chunk.size(), std::memory_order_relaxed);
  }

  void idle() override {
    // The hook may be empty, as with the shorter attach_reader overloads, and calling an empty
    // std::function throws.
    if (before_wait_) before_wait_();
  }

  // The end of the output is the last pause: whatever the sink held back goes now.
  void ended() override { idle(); }

 private:
  ReplySink replies_;
  OutputSink sink_;
  WaitHook before_wait_;
  // Needs no atomic, unlike the counters: only output() touches it.
  QueryMatcher matcher_;
  std::shared_ptr<std::atomic<bool>> stop_;
  std::shared_ptr<std::atomic<std::uint64_t>> cursor_replies_;
  std::shared_ptr<std::atomic<std::uint64_t>> bytes_read_;
};

}  // namespace

ReplySink replies_through(SharedWriter writer) {
  return [writer = std::move(writer)](std::uint64_t count) {
    auto held = writer.lock();
    if (!held) return;
    platform::PtyWriter& stream = **held;
    // One reply per query: a count of 3 writes 18 bytes before the single flush.
    for (std::uint64_t i = 0; i < count; ++i) (void)stream.write_all(CURSOR_REPLY);
    (void)stream.flush();
  };
}

// `state` is both the number of bytes matched and the index of the next byte expected. A call
// ending in ESC [ 6 stores 3; if the next call starts with n, it counts one query and goes back to
// 0.
std::uint64_t count_cursor_queries(QueryMatcher& matcher, std::span<const std::byte> bytes) {
  std::uint64_t count = 0;
  unsigned state = matcher.state;
  const std::byte* at = bytes.data();
  const std::byte* const end = at + bytes.size();
  while (at != end) {
    if (state == 0) {
      // Outside a match only an ESC matters: skip to the next one at memchr's speed, as
      // this runs over every byte a seat prints.
      at = static_cast<const std::byte*>(std::memchr(at, 0x1B, static_cast<std::size_t>(end - at)));
      if (at == nullptr) break;
    }
    std::byte b = *at++;
    // ESC occurs only at the front of the pattern, so a mismatch can leave at most a one-byte
    // match. ESC ESC [ 6 n steps through 1, 1, 2, 3 and then counts.
    if (b == CURSOR_QUERY[state]) {
      if (++state == CURSOR_QUERY.size()) {
        ++count;
        state = 0;
      }
    } else {
      // A mismatching ESC may itself open the next query.
      state = (b == CURSOR_QUERY[0]) ? 1 : 0;
    }
  }
  matcher.state = state;
  return count;
}

TermResult<ReaderHandle> start_reader(platform::PtyReader stream, ReplySink replies,
                                      OutputSink sink, WaitHook before_wait) {
  ReaderHandle handle{.stop = std::make_shared<std::atomic<bool>>(false),
                      .cursor_replies = std::make_shared<std::atomic<std::uint64_t>>(0),
                      .bytes_read = std::make_shared<std::atomic<std::uint64_t>>(0)};
  // SeatReader copies the shared pointers out of `handle`, which therefore stays valid to return
  // below.
  auto reader = std::make_unique<SeatReader>(std::move(replies), std::move(sink),
                                             std::move(before_wait), handle);
  if (auto started = platform::watch_output(std::move(stream), std::move(reader)); !started) {
    return std::unexpected(TermError::from_io(started.error()));
  }
  return handle;
}

TermResult<ReaderHandle> attach_reader(const PtySession& session, OutputSink sink,
                                       ReplySink replies) {
  return attach_reader(session, std::move(sink), std::move(replies), {});
}

TermResult<ReaderHandle> attach_reader(const PtySession& session, OutputSink sink,
                                       ReplySink replies, WaitHook before_wait) {
  auto stream = session.take_reader();
  if (!stream) return std::unexpected(stream.error());
  return start_reader(std::move(*stream), std::move(replies), std::move(sink),
                      std::move(before_wait));
}

TermResult<ReaderHandle> attach_reader(const PtySession& session, OutputSink sink) {
  return attach_reader(session, std::move(sink), replies_through(session.shared_writer()));
}

}  // namespace vyr::term
