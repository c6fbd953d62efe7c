#include "broker/pump.h"

#include <expected>
#include <functional>

#include "base/thread.h"
#include "proto/msg.h"

namespace vyr::broker {

namespace detail {

// One viewer's place in its seat's feed; every field is guarded by the feed's lock.
struct FeedCursor {
  FeedCursor(std::uint64_t id, std::uint64_t at) : viewer_id(id), next(at) {}
  std::uint64_t viewer_id;
  std::uint64_t next;                 // position of the next event to take while open
  std::optional<std::uint64_t> stop;  // set when refused: no event from there on is its
  bool open = true;                   // among the feed's places
  bool ended = false;                 // its pump is gone for good
  std::deque<Frame> owed;             // once closed: what it was offered and had not taken
  bool asleep = false;                // its pump waits on `roused`
  bool rouse_due = false;             // someone rouses it (now, or by relay)
  std::condition_variable roused;
  std::function<void()> restart;  // set while parked
};

void rouse(std::vector<Rousing>& list) {
  for (Rousing& r : list) {
    if (r.restart) {
      r.restart();
    } else {
      r.cursor->roused.notify_one();
    }
  }
  list.clear();
}

}  // namespace detail

namespace {

// How many still-sleeping pumps each roused pump rouses in turn: the wake-ups a burst owes
// spread over the pumps as a tree instead of all falling on the seat's reader.
constexpr std::size_t kRelayFanOut = 2;

// Below this a batch is copied together rather than cut short: one more system call costs
// more than copying a few small frames.
constexpr std::size_t kUncopiedRunBytes = kWriteBatchBytes / 4;

}  // namespace

std::pair<FeedPlace, FeedReader> ViewerFeed::join(std::uint64_t viewer_id) {
  auto cursor = std::make_shared<detail::FeedCursor>(viewer_id, 0);
  {
    std::lock_guard lock(mutex_);
    cursor->next = head_;
    places_.push_back(cursor);
  }
  return {FeedPlace(shared_from_this(), cursor), FeedReader(shared_from_this(), cursor)};
}

void ViewerFeed::offer(const Frame& frame, std::vector<std::uint64_t>& refused, bool deferred) {
  std::vector<detail::Rousing> now;
  {
    std::lock_guard lock(mutex_);
    for (const CursorRef& place : places_) {
      if (place->stop) continue;  // refused already; the log is closing it
      // Full or ended alike: a viewer gets no grace period.
      if (place->ended || head_ - place->next >= kViewerQueueDepth) {
        place->stop = head_;
        refused.push_back(place->viewer_id);
      }
    }
    events_.push_back(frame);
    ++head_;
    if (!deferred) {
      collect_sleepers_locked();
      pop_to_wake_locked(1, now);
    }
  }
  detail::rouse(now);
}

void ViewerFeed::wake() {
  std::vector<detail::Rousing> now;
  {
    std::lock_guard lock(mutex_);
    // Whoever a relay has not reached since the last call is roused here directly: a pump
    // slow to get a processor delays the wake-ups it relays by one pause at most.
    pop_to_wake_locked(to_wake_.size(), now);
    collect_sleepers_locked();
    pop_to_wake_locked(1, now);
  }
  detail::rouse(now);
}

void ViewerFeed::trim_locked() {
  std::uint64_t oldest = head_;
  for (const CursorRef& place : places_) oldest = std::min(oldest, place->next);
  while (base_ < oldest) {
    events_.pop_front();
    ++base_;
  }
}

void ViewerFeed::collect_sleepers_locked() {
  for (const CursorRef& place : places_) {
    if (place->rouse_due || place->ended) continue;
    if (!place->asleep && !place->restart) continue;  // awake: it looks again before sleeping
    if (place->next >= place->stop.value_or(head_)) continue;
    place->rouse_due = true;
    to_wake_.push_back(place);
  }
}

void ViewerFeed::pop_to_wake_locked(std::size_t count, std::vector<detail::Rousing>& out) {
  while (count > 0 && !to_wake_.empty()) {
    CursorRef cursor = std::move(to_wake_.front());
    to_wake_.pop_front();
    if (!cursor->rouse_due) continue;  // roused some other way meanwhile
    std::function<void()> restart = std::move(cursor->restart);
    cursor->restart = nullptr;
    out.push_back(detail::Rousing{std::move(cursor), std::move(restart)});
    --count;
  }
}

void ViewerFeed::close(const CursorRef& cursor) {
  std::vector<detail::Rousing> now;
  {
    std::lock_guard lock(mutex_);
    if (!cursor->open) return;
    cursor->open = false;
    std::erase(places_, cursor);
    const std::uint64_t end = cursor->ended ? cursor->next : cursor->stop.value_or(head_);
    for (std::uint64_t at = cursor->next; at < end; ++at) {
      cursor->owed.push_back(events_[static_cast<std::size_t>(at - base_)]);
    }
    trim_locked();
    // Roused now, not by relay: a closing place must see its end even when no other pump
    // is left to pass a wake-up on.
    std::function<void()> restart = std::move(cursor->restart);
    cursor->restart = nullptr;
    cursor->rouse_due = true;
    now.push_back(detail::Rousing{cursor, std::move(restart)});
  }
  detail::rouse(now);
}

void ViewerFeed::end(const CursorRef& cursor) {
  std::vector<detail::Rousing> relay;
  std::function<void()> dropped;
  {
    std::lock_guard lock(mutex_);
    cursor->ended = true;
    cursor->asleep = false;
    dropped = std::move(cursor->restart);
    cursor->restart = nullptr;
    cursor->owed.clear();
    // A pump that was roused passes the wake-ups on even when it ends.
    if (std::exchange(cursor->rouse_due, false)) pop_to_wake_locked(kRelayFanOut, relay);
  }
  detail::rouse(relay);
}

FeedPlace::FeedPlace(std::shared_ptr<ViewerFeed> feed, std::shared_ptr<detail::FeedCursor> cursor)
    : feed_(std::move(feed)), cursor_(std::move(cursor)) {}

FeedPlace& FeedPlace::operator=(FeedPlace&& other) noexcept {
  if (this != &other) {
    close();
    feed_ = std::move(other.feed_);
    cursor_ = std::move(other.cursor_);
  }
  return *this;
}

FeedPlace::~FeedPlace() {
  close();
}

void FeedPlace::close() {
  if (!cursor_) return;
  feed_->close(cursor_);
  cursor_.reset();
  feed_.reset();
}

FeedReader::FeedReader(std::shared_ptr<ViewerFeed> feed, std::shared_ptr<detail::FeedCursor> cursor)
    : feed_(std::move(feed)), cursor_(std::move(cursor)) {}

FeedReader::~FeedReader() {
  end();
}

void FeedReader::end() {
  if (!cursor_) return;
  feed_->end(cursor_);
  cursor_.reset();
  feed_.reset();
}

FeedReader::Took FeedReader::take(std::vector<Frame>& batch,
                                  const std::function<std::function<void()>()>& restart) {
  batch.clear();
  ViewerFeed& feed = *feed_;
  detail::FeedCursor& me = *cursor_;
  std::vector<detail::Rousing> relay;
  std::unique_lock lock(feed.mutex_);
  // Fills the batch from the open feed or, once closed, from what it was owed.
  auto fill = [&] {
    std::size_t bytes = 0;
    if (me.open) {
      const bool was_oldest = me.next == feed.base_;
      const std::uint64_t end = me.stop.value_or(feed.head_);
      while (me.next < end && (batch.empty() || bytes < kWriteBatchBytes)) {
        const Frame& frame = feed.events_[static_cast<std::size_t>(me.next - feed.base_)];
        // A run that already fills a good part of a write ends where the frames stop lying
        // in a row, so it goes out without being copied together.
        if (bytes >= kUncopiedRunBytes && !follows(batch.back(), frame)) break;
        bytes += frame.size();
        batch.push_back(frame);
        ++me.next;
      }
      if (was_oldest && !batch.empty()) feed.trim_locked();
      return;
    }
    while (!me.owed.empty() && (batch.empty() || bytes < kWriteBatchBytes)) {
      bytes += me.owed.front().size();
      batch.push_back(std::move(me.owed.front()));
      me.owed.pop_front();
    }
  };
  // A roused pump passes the wake-up on before its own work.
  auto pass_on = [&] {
    if (std::exchange(me.rouse_due, false)) feed.pop_to_wake_locked(kRelayFanOut, relay);
  };
  auto done = [&](Took took) {
    lock.unlock();
    detail::rouse(relay);
    return took;
  };
  // Frames to write, or the place's end; none when there is nothing to do yet.
  auto ready = [&]() -> std::optional<Took> {
    pass_on();
    fill();
    if (!batch.empty()) return Took::Frames;
    if (!me.open) return Took::Ended;
    return std::nullopt;
  };
  for (;;) {
    if (auto took = ready()) return done(*took);
    // The buffers stay through the wait, which a streaming seat's pumps reach after
    // nearly every chunk; a parked pump's thread ends, and they with it.
    me.asleep = true;
    bool roused = me.roused.wait_for(lock, kPumpLinger, [&] { return me.rouse_due || !me.open; });
    me.asleep = false;
    if (roused) continue;
    if (auto took = ready()) return done(*took);
    // Not one more touch of this pump's state once the restart is handed over.
    me.restart = restart();
    return done(Took::Parked);
  }
}

namespace {

// Takes `first` and whatever else is queued already, up to the batch size, without waiting.
template <class Item, class Size>
void gather(Receiver<Item>& queue, Item first, std::vector<Item>& batch, Size&& size_of) {
  batch.clear();
  std::size_t bytes = size_of(first);
  batch.push_back(std::move(first));
  while (bytes < kWriteBatchBytes) {
    auto more = queue.try_recv();
    if (!more) break;
    bytes += size_of(*more);
    batch.push_back(std::move(*more));
  }
}

// The backlog in runs of at most the batch size.
template <class Item, class Size, class Write>
bool write_in_batches(std::span<const Item> backlog, Size&& size_of, Write&& write) {
  std::size_t start = 0;
  while (start < backlog.size()) {
    std::size_t end = start;
    std::size_t bytes = 0;
    while (end < backlog.size() && (end == start || bytes < kWriteBatchBytes)) {
      bytes += size_of(backlog[end]);
      ++end;
    }
    if (!write(backlog.subspan(start, end - start))) return false;
    start = end;
  }
  return true;
}

enum class Idle { Ended, Parked };

// The next item, or why there is none. After `kPumpLinger` without one, parks the pump
// with `restart`: its thread ends, and the buffers the thread held go with it.
template <class Item>
std::expected<Item, Idle> next_item(Receiver<Item>& queue,
                                    const std::function<std::function<void()>()>& restart) {
  auto ready = queue.try_recv();
  if (ready) return std::move(*ready);
  if (ready.error() == RecvError::Disconnected) return std::unexpected(Idle::Ended);
  for (;;) {
    auto got = queue.recv_timeout(kPumpLinger);
    if (got) return std::move(*got);
    if (got.error() == RecvError::Disconnected) return std::unexpected(Idle::Ended);
    if (queue.park(restart())) return std::unexpected(Idle::Parked);
  }
}

// The pump's state lives on across its threads: each thread holds a share, and a parked
// pump's restart holds the rest.
using ViewerPump = std::shared_ptr<ViewerPumpArgs>;
using ControllerPump = std::shared_ptr<ControllerPumpArgs>;

Status start_viewer_thread(ViewerPump pump);
Status start_controller_thread(ControllerPump pump);

// What a parked pump's queue runs on its next item or its end. Without a thread the pump
// ends for good, and its queue with it, as a pump that failed its write does.
void end_pump(ViewerPumpArgs& args) {
  args.feed.end();
}
void end_pump(ControllerPumpArgs& args) {
  args.queue.close();
}

template <class Pump>
std::function<void()> restart_of(const Pump& pump, Status (*start)(Pump)) {
  return [pump, start] {
    if (!start(pump)) end_pump(*pump);
  };
}

void run_viewer(ViewerPump pump) {
  ViewerPumpArgs& args = *pump;
  std::string scratch;
  auto frame_size = [](const Frame& f) { return f.size(); };
  if (!args.backlog.empty()) {
    bool replayed = write_in_batches(
        std::span<const Frame>(args.backlog), frame_size,
        [&](std::span<const Frame> run) { return args.conn->write_all(run, scratch); });
    if (!replayed) return;
    // The replay's references and their storage are not kept for the viewer's life (`= {}`
    // would keep the storage).
    args.backlog = std::vector<Frame>();
  }
  std::vector<Frame> batch;
  auto restart = [&pump] { return restart_of(pump, &start_viewer_thread); };
  for (;;) {
    auto took = args.feed.take(batch, restart);
    if (took == FeedReader::Took::Parked) return;  // not one more touch of `args`
    if (took == FeedReader::Took::Ended) break;
    if (!args.conn->write_all(batch, scratch)) return;
  }
  batch = {};
  if (args.evicted->load(std::memory_order_acquire)) {
    args.conn->write(Frame::of(proto::viewer_evicted_envelope(args.session_id)));
  }
}

void run_controller(ControllerPump pump) {
  ControllerPumpArgs& args = *pump;
  std::string scratch;
  std::vector<Frame> frames;
  if (!args.backlog.empty()) {
    auto chunk_size = [](const BacklogChunk& c) { return c.frame.size(); };
    bool replayed = write_in_batches(
        std::span<const BacklogChunk>(args.backlog), chunk_size,
        [&](std::span<const BacklogChunk> run) {
          frames.clear();
          for (const BacklogChunk& c : run) frames.push_back(c.frame);
          // Tested under the send lock: once a newer installation exists, not one more
          // frame of this one may reach the stream.
          auto outcome = args.conn->write_if(frames, scratch, [&] {
            return args.current_generation->load(std::memory_order_acquire) == args.generation;
          });
          if (outcome != ConnSink::WriteOutcome::Written) return false;
          advance_resume_seq_max(*args.resume_seq, run.back().seq);
          return true;
        });
    if (!replayed) return;
    args.backlog = std::vector<BacklogChunk>();
  }
  std::vector<ControllerItem> batch;
  auto item_size = [](const ControllerItem& item) { return item.frame.size(); };
  auto restart = [&pump] { return restart_of(pump, &start_controller_thread); };
  for (;;) {
    auto item = next_item(args.queue, restart);
    if (!item) return;  // ended, or parked: either way `args` is not touched again
    gather(args.queue, std::move(*item), batch, item_size);
    frames.clear();
    for (const ControllerItem& i : batch) frames.push_back(i.frame);
    if (!args.conn->write_all(frames, scratch)) return;
    frames.clear();
    for (const ControllerItem& i : batch) {
      if (i.seq) advance_resume_seq_from(*args.resume_seq, *i.seq);
    }
  }
}

Status start_viewer_thread(ViewerPump pump) {
  return start_thread(
      "vyr-viewer-pump", [pump = std::move(pump)]() mutable { run_viewer(std::move(pump)); },
      kPumpStack);
}

Status start_controller_thread(ControllerPump pump) {
  return start_thread(
      "vyr-ctrl-pump", [pump = std::move(pump)]() mutable { run_controller(std::move(pump)); },
      kPumpStack);
}

}  // namespace

Status start_viewer_pump(ViewerPumpArgs args) {
  return start_viewer_thread(std::make_shared<ViewerPumpArgs>(std::move(args)));
}

Status start_controller_pump(ControllerPumpArgs args) {
  return start_controller_thread(std::make_shared<ControllerPumpArgs>(std::move(args)));
}

void advance_resume_seq_max(std::atomic<std::uint64_t>& resume_seq, std::uint64_t seq) {
  std::uint64_t wanted = seq + 1;
  std::uint64_t current = resume_seq.load(std::memory_order_acquire);
  while (current < wanted) {
    if (resume_seq.compare_exchange_weak(current, wanted, std::memory_order_acq_rel,
                                         std::memory_order_acquire)) {
      return;
    }
  }
}

void advance_resume_seq_from(std::atomic<std::uint64_t>& resume_seq, std::uint64_t seq) {
  std::uint64_t expected = seq;
  resume_seq.compare_exchange_strong(expected, seq + 1, std::memory_order_acq_rel,
                                     std::memory_order_acquire);
}

}  // namespace vyr::broker
