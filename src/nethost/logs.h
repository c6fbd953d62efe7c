// The replayable logs of the network host: one per stream of the bytes received on it, one
// of presence events (a connection came or went).
//
// Each log has at most one subscriber, a client connection identified by its `ConnSink`,
// and writes to it itself: on attach a replay from the requested sequence number, then
// every new entry as it is appended. Replay and live delivery both happen under the log's
// lock, so the subscriber gets every entry exactly once, in order, with no gap between the
// replay and the live part.
//
// Lock order: a log, then its subscriber's `ConnSink`. Every operation below but
// `stream_log_append_timed` runs with the caller holding the log's lock. A subscriber that
// stops reading holds the log for at most one bounded write (the send path's limit), then
// its connection is shut down and its later writes fail at once.
//
// A stream log also publishes how far it got (`published_next_seq`, `published_finished`)
// without its lock, so a listing never waits behind a subscriber's write.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "base/breakable_lock.h"
#include "broker/send.h"
#include "proto/msg.h"

namespace vyr::nethost {

using broker::ConnRef;
using broker::ConnSink;

// Process-wide counters, changed only while tracing is on (relaxed: nothing is ordered by
// them).
struct TraceCounters {
  std::atomic<std::uint64_t> stream_appends{0};
  std::atomic<std::uint64_t> stream_append_wait_total_us{0};
  std::atomic<std::uint64_t> stream_append_wait_max_us{0};
  std::atomic<std::uint64_t> live_sends{0};
};
TraceCounters& trace_counters();

// How far a stream log got, published after every change, read without the log's lock.
struct StreamProgress {
  std::atomic<std::uint64_t> next_seq{0};
  std::atomic<bool> finished{false};
};

class StreamLog {
 public:
  StreamLog(std::uint64_t stream_id, std::size_t capacity);

  void attach(ConnRef sink, std::uint64_t from_seq);
  void detach_if(const ConnSink& sink);
  void append(std::span<const std::byte> bytes);
  void finish();

  std::uint64_t stream_id() const { return stream_id_; }
  std::uint64_t next_seq() const { return next_seq_; }
  bool finished() const { return finished_; }
  std::size_t retained() const { return chunks_.size(); }
  std::size_t retained_bytes() const { return retained_bytes_; }
  // Forgets every retained chunk; a later subscription replays from what comes next, as
  // after an eviction.
  void drop_retained();
  // The same two values for readers that take no lock.
  const std::shared_ptr<const StreamProgress>& progress() const { return progress_view_; }

 private:
  struct Chunk {
    std::uint64_t seq = 0;
    std::vector<std::byte> bytes;
  };
  void write_eof();

  std::deque<Chunk> chunks_;
  std::size_t retained_bytes_ = 0;  // of `chunks_`
  std::uint64_t stream_id_;
  std::uint64_t next_seq_ = 0;
  std::size_t capacity_;
  ConnRef subscriber_;
  bool finished_ = false;
  std::shared_ptr<StreamProgress> progress_ = std::make_shared<StreamProgress>();
  std::shared_ptr<const StreamProgress> progress_view_ = progress_;
};

// A stream's log behind its lock, shared by the stream table and the stream's reader.
class SharedStreamLog {
 public:
  SharedStreamLog(std::uint64_t stream_id, std::size_t capacity)
      : lock_(StreamLog(stream_id, capacity)), progress_(lock()->progress()) {}
  // A broken log lock is a broken invariant: it ends the thread or task that meets it.
  BreakableLock<StreamLog>::Guard lock() { return lock_or_die(lock_, "stream log"); }
  // For listings, which must not wait behind a subscriber's write.
  std::uint64_t next_seq_unlocked() const {
    return progress_->next_seq.load(std::memory_order_acquire);
  }
  bool finished_unlocked() const { return progress_->finished.load(std::memory_order_acquire); }

 private:
  BreakableLock<StreamLog> lock_;
  std::shared_ptr<const StreamProgress> progress_;
};

// Locks the log and appends; while tracing, also measures the wait for the lock.
void stream_log_append_timed(SharedStreamLog& log, std::span<const std::byte> bytes);

class PresenceLog {
 public:
  PresenceLog(std::uint64_t first_seq, std::size_t capacity)
      : next_seq_(first_seq), capacity_(capacity) {}

  void emit(std::string_view kind, std::uint64_t conn_id, std::string_view remote_id_hex);
  void attach(ConnRef sink, std::uint64_t from_seq);
  void detach_if(const ConnSink& sink);

  std::uint64_t next_seq() const { return next_seq_; }
  const std::deque<proto::NetPresenceEvent>& events() const { return events_; }

 private:
  std::deque<proto::NetPresenceEvent> events_;
  std::uint64_t next_seq_;
  std::size_t capacity_;
  ConnRef subscriber_;
};

// The presence kinds.
inline constexpr std::string_view kConnected = "connected";
inline constexpr std::string_view kDisconnected = "disconnected";

}  // namespace vyr::nethost
