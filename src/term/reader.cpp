#include "term/reader.h"

#include <array>
#include <cstring>
#include <memory>

#include "base/thread.h"

namespace vyr::term {

namespace {

// The loop and the sink's encoding need little stack; only touched pages cost memory.
// Sanitizer builds grow every frame several times over.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr std::size_t kReaderStack = 1024 * 1024;
#else
constexpr std::size_t kReaderStack = 128 * 1024;
#endif

struct ReaderState {
  platform::PtyReader stream;
  ReplySink replies;
  OutputSink sink;
  WaitHook before_wait;
  std::shared_ptr<std::atomic<bool>> stop;
  std::shared_ptr<std::atomic<std::uint64_t>> cursor_replies;
  std::shared_ptr<std::atomic<std::uint64_t>> bytes_read;
  // Left unfilled: an idle seat touches only the page its first small reads land in.
  std::unique_ptr<std::byte[]> buffer = std::make_unique_for_overwrite<std::byte[]>(kReadChunk);
};

void read_chunks(ReaderState& state) {
  QueryMatcher matcher;
  while (!state.stop->load(std::memory_order_relaxed)) {
    auto n = state.stream.read(std::span(state.buffer.get(), kReadChunk), state.before_wait);
    if (!n) {
      if (n.error().kind == ErrorKind::Interrupted) continue;
      return;
    }
    if (*n == 0) return;
    std::span<const std::byte> chunk(state.buffer.get(), *n);
    if (std::uint64_t queries = count_cursor_queries(matcher, chunk); queries > 0) {
      state.replies(queries);
      state.cursor_replies->fetch_add(queries, std::memory_order_relaxed);
    }
    state.sink(chunk);
    state.bytes_read->fetch_add(*n, std::memory_order_relaxed);
  }
}

void reader_loop(ReaderState& state) {
  read_chunks(state);
  // The end of the output is the last pause: whatever the sink held back goes now.
  if (state.before_wait) state.before_wait();
}

}  // namespace

ReplySink replies_through(SharedWriter writer) {
  return [writer = std::move(writer)](std::uint64_t count) {
    auto held = writer.lock();
    if (!held) return;
    platform::PtyWriter& stream = **held;
    for (std::uint64_t i = 0; i < count; ++i) (void)stream.write_all(CURSOR_REPLY);
    (void)stream.flush();
  };
}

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
  // Shared so the thread body stays copyable; the thread holds the only reference once
  // it runs, and everything is released when the loop ends.
  auto state = std::make_shared<ReaderState>(ReaderState{.stream = std::move(stream),
                                                         .replies = std::move(replies),
                                                         .sink = std::move(sink),
                                                         .before_wait = std::move(before_wait),
                                                         .stop = handle.stop,
                                                         .cursor_replies = handle.cursor_replies,
                                                         .bytes_read = handle.bytes_read});
  auto started = start_thread(
      "vyr-pty-reader",
      [state]() mutable {
        reader_loop(*state);
        state.reset();
      },
      kReaderStack);
  if (!started) return std::unexpected(TermError::from_io(started.error()));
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
