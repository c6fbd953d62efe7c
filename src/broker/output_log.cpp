/*
 * Numbers a seat's output chunks, keeps the latest in a bounded ring and hands them to the
 * viewers' feed and the controller's queue. `DrainSink` brings a chunk in and `append` distributes
 * it, reporting a stalled controller back for the sink to clear in a second hold of the lock.
 * `attach` copies the ring's tail for a newcomer and opens its live queue within one hold, so no
 * chunk falls between backlog and live output. Clients are removed by dropping the log's end of
 * their queue, which lets the pump finish on its own. Changes of controller or viewer count are
 * published after the state in memory has changed.
 */
#include "broker/output_log.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "base/thread.h"
#include "store/info.h"

namespace vyr::broker {

namespace {

using Clock = std::chrono::steady_clock;

std::uint64_t micros_since(Clock::time_point start) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count());
}

// A failed exchange reloads `current`, so the loop ends once the value is stored or another thread
// has stored one at least as large. With a maximum of 40 and a value of 70, a rival's 90 makes the
// exchange fail and the loop stop, leaving 90.
void raise_max(std::atomic<std::uint64_t>& max, std::uint64_t value) {
  std::uint64_t current = max.load(std::memory_order_relaxed);
  while (current < value && !max.compare_exchange_weak(current, value, std::memory_order_relaxed)) {
  }
}

// The ring's chunks numbered `from_seq` or later. The ring holds consecutive numbers, so
// the first wanted chunk is found by subtraction.
template <class Out, class Make>
void copy_ring_from(const std::deque<BacklogChunk>& ring, std::uint64_t from_seq, Out& out,
                    Make&& make) {
  if (ring.empty()) return;
  std::uint64_t first = ring.front().seq;
  // With chunks 10 to 14 in the ring, `from_seq` 12 skips two; 3 skips none and yields all five,
  // the older ones being gone; 99 is clamped from 89 to five and yields nothing. Comparing first
  // keeps the unsigned subtraction from wrapping.
  std::size_t skip =
      from_seq <= first
          ? 0
          : static_cast<std::size_t>(std::min<std::uint64_t>(from_seq - first, ring.size()));
  out.reserve(out.size() + (ring.size() - skip));
  for (auto it = ring.begin() + static_cast<std::ptrdiff_t>(skip); it != ring.end(); ++it) {
    out.push_back(make(*it));
  }
}

}  // namespace

LogTraceCounters& log_trace_counters() {
  static LogTraceCounters counters;
  return counters;
}

std::uint64_t drained_chunks() {
  return log_trace_counters().drained.load(std::memory_order_relaxed);
}

// The two atomics sit behind shared pointers because the pumps hold them too, and because an
// atomic cannot be moved while the log itself must be, as `make_output_log` moves it into its
// lock.
OutputLog::OutputLog(std::uint64_t session_id, std::size_t capacity, std::string endpoint,
                     std::uint16_t rows, std::uint16_t cols)
    : session_id_(session_id),
      capacity_(capacity),
      endpoint_(std::move(endpoint)),
      rows_(rows),
      cols_(cols),
      generation_(std::make_shared<std::atomic<std::uint64_t>>(0)),
      resume_seq_(std::make_shared<std::atomic<std::uint64_t>>(0)) {}

SharedLog make_output_log(std::uint64_t session_id, std::size_t capacity, std::string endpoint,
                          std::uint16_t rows, std::uint16_t cols) {
  return std::make_shared<BreakableLock<OutputLog>>(
      OutputLog(session_id, capacity, std::move(endpoint), rows, cols));
}

// Needs a feed, which exists whenever `viewers_` is not empty: `add_viewer` makes it before it
// adds the handle, and `evict` and `detach` drop it only with the last viewer. Callers therefore
// check `viewers_` first.
void OutputLog::offer_to_viewers(const Frame& frame, std::vector<std::uint64_t>& refused,
                                 bool deferred) {
  feed_->offer(frame, refused, deferred);
}

void OutputLog::wake_pumps() {
  // Clears the debt as it reads it, so a call with nothing appended since the last wake-up returns
  // at once.
  if (!std::exchange(wake_owed_, false)) return;
  unwoken_bytes_ = 0;
  if (feed_) feed_->wake();
  if (controller_) controller_->queue.wake_receiver();
}

// The returned function shares ownership of the log and takes its lock on each call, so it must
// not be called by a thread that already holds that lock.
std::function<void()> pump_waker(SharedLog log) {
  return [log = std::move(log)] { lock_or_die(*log, "output log")->wake_pumps(); };
}

// An id that is no longer listed is skipped. The viewer count is not published here; callers do
// that once afterwards.
void OutputLog::evict(std::span<const std::uint64_t> ids) {
  for (std::uint64_t id : ids) {
    auto it = std::find_if(viewers_.begin(), viewers_.end(),
                           [&](const ViewerHandle& v) { return v.id == id; });
    if (it == viewers_.end()) continue;
    // Set before the erase closes the place: a pump that saw its place closed first could end
    // without knowing that it was evicted.
    it->evicted->store(true, std::memory_order_release);
    viewers_.erase(it);  // closes its place: the pump drains it, then says "viewer_evicted"
  }
  if (viewers_.empty()) feed_.reset();
}

AppendOutcome OutputLog::append(Frame frame, Clock::time_point now) {
  const bool tracing = wedge_trace_enabled();
  auto& counters = log_trace_counters();
  // The number is used up whatever happens to the offers below, so a chunk refused by the
  // controller leaves a gap in what that client receives, not in the ring.
  const std::uint64_t seq = next_seq_++;
  ring_.push_back(BacklogChunk{seq, frame});
  while (ring_.size() > capacity_) ring_.pop_front();
  // Every offer below is deferred; a burst that grows long enough wakes the pumps itself,
  // so they write in batches of about `kWriteBatchBytes` while the output streams.
  wake_owed_ = true;
  // Must be read before the frame is moved into the controller's queue.
  unwoken_bytes_ += frame.size();
  // A destructor does the wake-up because the function returns from several places, and it has to
  // come after the offers: pumps roused earlier could find this chunk not yet queued.
  struct WakeWhenDue {
    OutputLog& log;
    ~WakeWhenDue() {
      if (log.unwoken_bytes_ >= kWriteBatchBytes) log.wake_pumps();
    }
  } wake_when_due{*this};

  if (!viewers_.empty()) {
    std::vector<std::uint64_t> refused;
    offer_to_viewers(frame, refused, true);
    if (!refused.empty()) {
      if (tracing) {
        auto total = counters.viewers_evicted.fetch_add(refused.size(), std::memory_order_relaxed) +
                     refused.size();
        trace_line(
            "WEDGE_TRACE c1-EVICT: dropped {} viewer(s) at seq {}; total_evicted={} "
            "(drain_appends={})",
            refused.size(), seq, total, drained_chunks());
      }
      evict(refused);
      publish_viewer_count();
    }
  }

  // Identifies the controller that this append dealt with, so the caller can later clear that one
  // and no successor.
  const std::uint64_t generation = generation_->load(std::memory_order_acquire);
  if (!controller_) return {seq, false, 0};
  auto offered = controller_->queue.try_send_deferred(ControllerItem{std::move(frame), seq});
  if (offered) {
    controller_->last_ok = now;
    if (tracing) {
      auto ok = counters.ctrl_accepted.fetch_add(1, std::memory_order_relaxed) + 1;
      if (ok % 2000 == 0) {
        trace_line("WEDGE_TRACE v5 ctrl: ok={} drop={} (drain_appends={})", ok,
                   counters.ctrl_refused.load(std::memory_order_relaxed), drained_chunks());
      }
    }
    return {seq, false, 0};
  }
  // The receiving end is gone, so waiting out the stall limit could gain nothing.
  if (offered.error() == TrySendError::Disconnected) return {seq, true, generation};
  auto behind = now > controller_->last_ok ? now - controller_->last_ok : Clock::duration::zero();
  // The time runs from the last accepted item, not from the first refusal. If that was at 10.0 s,
  // a refusal at 14.9 s loses just the chunk, while one at 15.0 s reports a stall. A quiet spell
  // counts too, so the first refusal after six idle seconds is already a stall.
  if (behind >= kControllerStallLimit) return {seq, true, generation};
  if (tracing) {
    auto drop = counters.ctrl_refused.fetch_add(1, std::memory_order_relaxed) + 1;
    if (drop == 1 || drop % 2000 == 0) {
      trace_line(
          "WEDGE_TRACE v5 ctrl-DROP: drop={} (controller behind ring; drain NOT blocked; "
          "drain_appends={})",
          drop, drained_chunks());
    }
  }
  return {seq, false, 0};
}

// Runs in three steps: encode with the expected number, append under the lock, then clear a
// stalled controller under a fresh hold. The chunk's bytes are needed only during the call, as the
// frame is built from them.
void DrainSink::operator()(std::span<const std::byte> chunk) {
  // Encoded before the lock: the lock only covers sharing the finished frame.
  Frame frame = output_frame(session_id_, expected_seq_, chunk, arena_);
  AppendOutcome outcome;
  {
    const bool tracing = wedge_trace_enabled();
    auto start = tracing ? Clock::now() : Clock::time_point{};
    auto held = lock_or_die(*log_, "output log");
    if (tracing) {
      auto& counters = log_trace_counters();
      auto wait = micros_since(start);
      auto drained = counters.drained.fetch_add(1, std::memory_order_relaxed) + 1;
      auto total = counters.lock_wait_total_us.fetch_add(wait, std::memory_order_relaxed) + wait;
      raise_max(counters.lock_wait_max_us, wait);
      if (drained % 2000 == 0) {
        trace_line("WEDGE_TRACE drain appends={} acquire_wait_total_us={} acquire_wait_max_us={}",
                   drained, total, counters.lock_wait_max_us.load(std::memory_order_relaxed));
      }
    }
    OutputLog& log = *held;
    if (log.next_seq() != expected_seq_) {
      // Only one thread appends, so this does not happen; if it ever did, the number on
      // the wire must still be the ring's.
      frame = output_frame(session_id_, log.next_seq(), chunk, arena_);
    }
    // The chunk's own line comes first, ahead of any eviction or controller line its
    // append writes, so a reader of standard error sees cause before effect.
    wedge_trace_fmt("OutputLog::append: session={} seq={} len={} (PTY output reaching the ring)",
                    session_id_, log.next_seq(), chunk.size());
    outcome = log.append(std::move(frame), Clock::now());
  }
  // Follows the number the log really gave, so the next frame is encoded correctly even after a
  // mismatch.
  expected_seq_ = outcome.seq + 1;
  if (outcome.stalled) {
    // Another client may take control between the two holds; the generation comparison then leaves
    // the newcomer in place.
    lock_or_die(*log_, "output log")->clear_stalled_controller(outcome.generation);
  }
}

// Viewers are settled first, then the free or replaceable seat, then the contested one. With "a"
// in control, a newcomer labelled "a" replaces it whatever its non-viewer intent, "b" gets control
// only with `Take`, and "b" without it is told that "a" is in control.
proto::SubscribeOutcome OutputLog::attach(ConnRef conn, std::uint64_t from_seq,
                                          proto::AttachIntent intent,
                                          std::optional<std::string> by) {
  using proto::SubscribeOutcome;
  if (intent == proto::AttachIntent::Viewer) {
    if (viewers_.size() >= kViewerCap)
      return SubscribeOutcome::busy_controlled("viewer cap reached");
    add_viewer(std::move(conn), from_seq);
    publish_viewer_count();
    return SubscribeOutcome::viewer();
  }
  // An unlabelled controller gives way to any newcomer that asks for control. A controller
  // replaced on this path is sent no displaced notice.
  if (!controller_ || controller_->by == by || !controller_->by) {
    set_controller(std::move(conn), std::move(by), from_seq);
    return SubscribeOutcome::controller();
  }
  if (!by) {
    // An unlabelled client cannot displace a labelled one; it watches instead, and the
    // viewer cap does not apply to it.
    add_viewer(std::move(conn), from_seq);
    publish_viewer_count();
    return SubscribeOutcome::viewer();
  }
  // The notice has to be queued before `set_controller` drops the old slot, since the old pump
  // still writes what was queued by then. It has no chunk number because it is not output.
  if (intent == proto::AttachIntent::Take) {
    // Best effort: a full or closed queue loses the notice, never the take.
    (void)controller_->queue.try_send(
        ControllerItem{Frame::of(proto::displaced_envelope(session_id_, *by)), std::nullopt});
    set_controller(std::move(conn), std::move(by), from_seq);
    return SubscribeOutcome::took_control();
  }
  // The label is present here: an unlabelled controller was already replaced above.
  return SubscribeOutcome::busy_controlled(*controller_->by);
}

// The size event goes ahead of the copied chunks, so the client knows the dimensions before any
// output. Publishing the new count is left to the caller.
void OutputLog::add_viewer(ConnRef conn, std::uint64_t from_seq) {
  std::uint64_t id = next_viewer_id_++;
  std::vector<Frame> backlog;
  backlog.push_back(Frame::of(proto::size_envelope(session_id_, rows_, cols_)));
  copy_ring_from(ring_, from_seq, backlog, [](const BacklogChunk& c) { return c.frame; });
  if (!feed_) feed_ = std::make_shared<ViewerFeed>();
  // Joining in the same hold of the lock as the copy makes the two meet exactly: if the ring ends
  // at 41, the first chunk offered through the feed is 42.
  auto [place, reader] = feed_->join(id);
  auto evicted = std::make_shared<std::atomic<bool>>(false);
  // A pump that cannot be started takes its end of the place with it: the next offer finds
  // the place ended and evicts the viewer.
  (void)start_viewer_pump(
      ViewerPumpArgs{conn, session_id_, std::move(backlog), std::move(reader), evicted});
  viewers_.push_back(ViewerHandle{id, std::move(place), std::move(conn), std::move(evicted)});
}

void OutputLog::set_controller(ConnRef conn, std::optional<std::string> by,
                               std::uint64_t from_seq) {
  controller_.reset();  // the old pump writes what was queued for it, then ends
  // Raised before the new pump starts, so that the pump carries its own number and anything that
  // still holds the previous one no longer matches.
  std::uint64_t generation = generation_->fetch_add(1, std::memory_order_acq_rel) + 1;
  std::vector<BacklogChunk> backlog;
  // Whole chunks are copied here, since the controller's pump needs their numbers and not just the
  // frames. The backlog travels beside the queue and takes up none of its depth.
  copy_ring_from(ring_, from_seq, backlog, [](const BacklogChunk& c) { return c; });
  auto [sender, receiver] = bounded_channel<ControllerItem>(kControllerQueueDepth);
  (void)start_controller_pump(ControllerPumpArgs{session_id_, conn, std::move(backlog),
                                                 std::move(receiver), resume_seq_, generation,
                                                 generation_});
  // Starting `last_ok` at the present gives a new controller the full stall limit before a refusal
  // can cost it control.
  controller_ = ControllerSlot{std::move(sender), std::move(conn), std::move(by), Clock::now()};
  publish_driven_by();
}

// Does not raise the generation; that happens only when a controller is installed. With no
// controller it does nothing and publishes nothing.
void OutputLog::clear_controller() {
  if (!controller_) return;
  controller_.reset();
  publish_driven_by();
}

void OutputLog::clear_stalled_controller(std::uint64_t generation) {
  // A stall reported for generation 3 is ignored once a new controller has raised the number to 4.
  // If the same controller has left meanwhile, the numbers match but there is nothing to clear.
  if (generation_->load(std::memory_order_acquire) == generation) clear_controller();
}

void OutputLog::resize(std::uint16_t rows, std::uint16_t cols) {
  // Stored even when nobody watches, because `add_viewer` sends these values to whoever comes
  // later.
  rows_ = rows;
  cols_ = cols;
  if (viewers_.empty()) return;
  std::vector<std::uint64_t> refused;
  // Not deferred, unlike output: no further chunk may follow to rouse the pumps. The controller is
  // sent no size event.
  offer_to_viewers(Frame::of(proto::size_envelope(session_id_, rows, cols)), refused, false);
  if (refused.empty()) return;
  evict(refused);
  publish_viewer_count();
}

// Matches by the sink's identity and removes every role the connection has here, be it controller,
// viewer or several viewers at once.
void OutputLog::detach(const ConnSink& conn) {
  if (controller_ && controller_->conn.get() == &conn) clear_controller();
  auto removed =
      std::erase_if(viewers_, [&](const ViewerHandle& v) { return v.conn.get() == &conn; });
  if (viewers_.empty()) feed_.reset();
  if (removed != 0) publish_viewer_count();
}

// A connection that both controls and watches appears more than once, as nothing removes
// duplicates.
std::vector<ConnRef> OutputLog::subscriber_sinks() const {
  std::vector<ConnRef> sinks;
  sinks.reserve(viewers_.size() + 1);
  if (controller_) sinks.push_back(controller_->conn);
  for (const ViewerHandle& viewer : viewers_) sinks.push_back(viewer.conn);
  return sinks;
}

// Empty both for no controller and for an unlabelled one; `has_controller` tells the two apart.
std::optional<std::string> OutputLog::controller_by() const {
  if (!controller_) return std::nullopt;
  return controller_->by;
}

bool OutputLog::is_controller(const ConnSink& conn) const {
  return controller_ && controller_->conn.get() == &conn;
}

std::uint64_t OutputLog::resume_seq() const {
  return resume_seq_->load(std::memory_order_acquire);
}

// Both publishers run under the log's lock, so the seat's `.info.lock` is taken after it.
// The file belongs to another process and may well be missing: every failure is ignored.
void OutputLog::publish_driven_by() const {
  // A log made without an endpoint has no seat directory to write to, so it publishes nothing.
  if (endpoint_.empty()) return;
  auto dir = store::session_dir(endpoint_);
  if (!dir) return;
  (void)store::set_driven_by(*dir, controller_by());
}

// Writes the full count and not a change to it, so a write that failed is made good by the next
// one that succeeds.
void OutputLog::publish_viewer_count() const {
  if (endpoint_.empty()) return;
  auto dir = store::session_dir(endpoint_);
  if (!dir) return;
  (void)store::set_viewer_count(*dir, static_cast<std::uint32_t>(viewers_.size()));
}

}  // namespace vyr::broker
