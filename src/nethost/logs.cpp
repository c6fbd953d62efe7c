/*
 * Numbers and stores stream chunks and presence events in bounded queues and forwards them to each
 * log's subscriber. A new entry takes the next sequence number, joins the queue, pushes out the
 * oldest entries beyond the capacity and is then written to the subscriber. Attaching replays what
 * the queue still holds. A failed write changes nothing in the log, so the entry stays available
 * for a later replay until it is evicted.
 */
#include "nethost/logs.h"

#include <chrono>

#include "broker/send.h"

namespace vyr::nethost {

namespace {

// How often a live send is traced: the first one, then every this many, so a busy stream
// shows that it flows without a line per chunk.
constexpr std::uint64_t kLiveSendTraceEvery = 256;

// One event to the subscriber, true when it went out. A broken send lock writes nothing
// (the send path cannot tell that apart from a failed write); a failed write is dropped and
// the subscriber stays until its connection's clean-up detaches it.
bool deliver(ConnSink& sink, const proto::Envelope& envelope) {
  return sink.write(broker::Frame::of(envelope));
}

void max_relaxed(std::atomic<std::uint64_t>& target, std::uint64_t value) {
  std::uint64_t seen = target.load(std::memory_order_relaxed);
  // A failed exchange reloads the stored value into seen and the test runs again. With 40 stored
  // and 70 offered, if another thread stores 90 first, seen becomes 90, the loop ends and 90
  // stays.
  while (value > seen && !target.compare_exchange_weak(seen, value, std::memory_order_relaxed)) {
  }
}

}  // namespace

TraceCounters& trace_counters() {
  static TraceCounters counters;
  return counters;
}

StreamLog::StreamLog(std::uint64_t stream_id, std::size_t capacity)
    : stream_id_(stream_id), capacity_(capacity) {}

void StreamLog::attach(ConnRef sink, std::uint64_t from_seq) {
  subscriber_ = std::move(sink);
  for (const Chunk& chunk : chunks_) {
    // A start older than the oldest retained chunk is no error. With capacity 2 and chunks 0 to 2
    // appended, a request from 0 gets 1 and 2, and the sequence numbers show the gap.
    if (chunk.seq < from_seq) continue;
    deliver(*subscriber_, proto::net_stream_data_envelope(stream_id_, chunk.seq, chunk.bytes));
  }
  // A subscriber that comes after finish() missed the end mark sent there, so it gets one after
  // the replay.
  if (finished_) write_eof();
}

void StreamLog::detach_if(const ConnSink& sink) {
  // Compares identity, so the late clean-up of an earlier connection does not remove the
  // subscriber that replaced it.
  if (subscriber_.get() == &sink) subscriber_.reset();
}

void StreamLog::append(std::span<const std::byte> bytes) {
  const std::uint64_t seq = next_seq_++;
  chunks_.push_back(Chunk{seq, std::vector<std::byte>(bytes.begin(), bytes.end())});
  retained_bytes_ += bytes.size();
  while (chunks_.size() > capacity_) {
    retained_bytes_ -= chunks_.front().bytes.size();
    chunks_.pop_front();
  }
  // Published before the write below, which may block, so a listing sees the new number even while
  // the subscriber is slow.
  progress_->next_seq.store(next_seq_, std::memory_order_release);
  const bool tracing = broker::wedge_trace_enabled();
  if (!subscriber_) {
    if (tracing) {
      broker::trace_line("WEDGE_TRACE c3-DROP: stream={} append seq={} but NO subscriber yet",
                         stream_id_, seq);
    }
    return;
  }
  const bool ok = deliver(*subscriber_, proto::net_stream_data_envelope(stream_id_, seq, bytes));
  if (!tracing) return;
  // The count runs over all streams together, so a stream's first send is traced only if it is
  // number 1, 256, 512 and so on, or fails.
  const std::uint64_t count =
      trace_counters().live_sends.fetch_add(1, std::memory_order_relaxed) + 1;
  if (count == 1 || count % kLiveSendTraceEvery == 0 || !ok) {
    broker::trace_line("WEDGE_TRACE c3: stream={} live-send seq={} count={} write_ok={}",
                       stream_id_, seq, count, ok);
  }
}

void StreamLog::drop_retained() {
  chunks_ = std::deque<Chunk>();  // frees its blocks too: `= {}` would keep them
  retained_bytes_ = 0;
}

void StreamLog::finish() {
  finished_ = true;
  progress_->finished.store(true, std::memory_order_release);
  if (subscriber_) write_eof();
}

void StreamLog::write_eof() {
  // The mark carries the number after the last chunk: 5 after chunks 0 to 4, 0 for a stream
  // without data. Both callers make sure there is a subscriber.
  deliver(*subscriber_, proto::net_stream_eof_envelope(stream_id_, next_seq_));
}

void stream_log_append_timed(SharedStreamLog& log, std::span<const std::byte> bytes) {
  if (!broker::wedge_trace_enabled()) {
    log.lock()->append(bytes);
    return;
  }
  auto start = std::chrono::steady_clock::now();
  auto held = log.lock();
  // Covers only the wait for the lock; the append and its write to the subscriber come after the
  // measurement.
  auto waited = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                               std::chrono::steady_clock::now() - start)
                                               .count());
  TraceCounters& counters = trace_counters();
  counters.stream_appends.fetch_add(1, std::memory_order_relaxed);
  counters.stream_append_wait_total_us.fetch_add(waited, std::memory_order_relaxed);
  max_relaxed(counters.stream_append_wait_max_us, waited);
  held->append(bytes);
}

void PresenceLog::emit(std::string_view kind, std::uint64_t conn_id,
                       std::string_view remote_id_hex) {
  proto::NetPresenceEvent event{.seq = next_seq_++,
                                .kind = std::string(kind),
                                .conn_id = conn_id,
                                .remote_id_hex = std::string(remote_id_hex)};
  // The queue gets a clone, so the event sent below does not depend on what eviction leaves in the
  // queue.
  events_.push_back(event.clone());
  while (events_.size() > capacity_) events_.pop_front();
  if (subscriber_) deliver(*subscriber_, proto::net_presence_envelope(event));
}

void PresenceLog::attach(ConnRef sink, std::uint64_t from_seq) {
  subscriber_ = std::move(sink);
  for (const proto::NetPresenceEvent& event : events_) {
    // Unlike a stream log, a presence log has no end, so no end mark follows the replay.
    if (event.seq >= from_seq) deliver(*subscriber_, proto::net_presence_envelope(event));
  }
}

void PresenceLog::detach_if(const ConnSink& sink) {
  if (subscriber_.get() == &sink) subscriber_.reset();
}

}  // namespace vyr::nethost
