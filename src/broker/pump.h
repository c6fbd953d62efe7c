// Event pumps: the threads that write a seat's events to one attached client.
//
// A pump first replays the backlog its log handed it, then forwards live items until its
// place is closed. A controller pump takes them from its bounded queue. Viewer pumps share
// their seat's `ViewerFeed`: one ring of events that every viewer reads at its own cursor,
// so a chunk costs the seat one append however many watch it, and a viewer's "queue" is
// its distance behind the feed's head, bounded exactly as a queue of `kViewerQueueDepth`
// places would be. A pump with nothing to do for `kPumpLinger` gives its thread back and
// parks (`Receiver::park`, or parked in the feed); the next item, or its end, starts a
// thread for it again, so an idle client costs its seat no thread. Pumps hold one
// connection's send lock for one write of whole frames at a time and take neither the
// session table nor a log (the feed's own lock is a leaf, never held across a write), so a
// slow client blocks only its own pumps. When a pump ends early (a failed write), its
// queue's receiving end (or its feed place) goes with it and the log notices at its next
// offer.
//
// `resume_seq` is the number of the next chunk a controller has not been sent in order.
// It only moves by compare-and-exchange, so the replay and live writes of overlapping
// controller installations never move it backwards.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/channel.h"
#include "base/io_error.h"
#include "broker/send.h"

namespace vyr::broker {

// What a controller's queue carries: an encoded event and, for output, its chunk number.
// A plain event (the "displaced" notice) carries none.
struct ControllerItem {
  Frame frame;
  std::optional<std::uint64_t> seq;
};

// One ring chunk as a backlog carries it.
struct BacklogChunk {
  std::uint64_t seq = 0;
  Frame frame;
};

// Most events a viewer may have been offered and not yet taken before it counts as too slow
// and is evicted.
inline constexpr std::size_t kViewerQueueDepth = 256;

namespace detail {
struct FeedCursor;
// A pump to rouse: its restart when it was parked, else a wake-up.
struct Rousing {
  std::shared_ptr<FeedCursor> cursor;
  std::function<void()> restart;
};
// Wakes or restarts each of `list`, outside every lock, and empties it.
void rouse(std::vector<Rousing>& list);
}  // namespace detail

class ViewerFeed;

// The pump's end of one viewer's place in the feed. Dropping it ends the place: the log's
// next offer refuses it, as it would a queue whose receiver is gone.
class FeedReader {
 public:
  FeedReader(std::shared_ptr<ViewerFeed> feed, std::shared_ptr<detail::FeedCursor> cursor);
  FeedReader(FeedReader&&) noexcept = default;
  FeedReader& operator=(FeedReader&&) = delete;
  FeedReader(const FeedReader&) = delete;
  ~FeedReader();

  enum class Took { Frames, Ended, Parked };
  // Moves the next events, up to about `kWriteBatchBytes`, into `batch` (cleared first).
  // With none, waits for some; after `kPumpLinger` without any, hands `restart()` to the
  // feed and answers Parked: the feed runs it, once, on the place's next event or its end.
  // Ended once the place is closed and everything offered before that was taken.
  Took take(std::vector<Frame>& batch, const std::function<std::function<void()>()>& restart);
  // The pump is over for good: the log's next offer evicts the viewer.
  void end();

 private:
  std::shared_ptr<ViewerFeed> feed_;
  std::shared_ptr<detail::FeedCursor> cursor_;
};

// The log's end of one viewer's place. Dropping it closes the place: the pump takes what it
// was offered before, then ends.
class FeedPlace {
 public:
  FeedPlace(std::shared_ptr<ViewerFeed> feed, std::shared_ptr<detail::FeedCursor> cursor);
  FeedPlace(FeedPlace&& other) noexcept = default;
  FeedPlace& operator=(FeedPlace&& other) noexcept;
  FeedPlace(const FeedPlace&) = delete;
  ~FeedPlace();

 private:
  void close();
  std::shared_ptr<ViewerFeed> feed_;
  std::shared_ptr<detail::FeedCursor> cursor_;
};

// A seat's viewer events, one ring for all its viewers. Only the seat's log offers and
// joins (under its own lock); pumps take. The feed's lock is taken after the log's and is
// held for no write to a client and no other lock; a parked pump's restart runs outside it.
class ViewerFeed : public std::enable_shared_from_this<ViewerFeed> {
 public:
  // A new place whose first event is the next one offered, labelled `viewer_id`.
  std::pair<FeedPlace, FeedReader> join(std::uint64_t viewer_id);
  // Offers `frame` to every place at once; the label of every place that refuses it (its
  // viewer has `kViewerQueueDepth` events not yet taken, or its pump has ended) goes to
  // `refused`. `deferred`: leaves the pumps asleep for `wake` to rouse.
  void offer(const Frame& frame, std::vector<std::uint64_t>& refused, bool deferred);
  // Rouses every pump asleep or parked with events to take. The reader's share is one
  // wake-up: each pump it wakes passes the call on to two more still asleep.
  void wake();

 private:
  friend class FeedReader;
  friend class FeedPlace;
  using CursorRef = std::shared_ptr<detail::FeedCursor>;
  // Under the lock: drops every event no open place may still take.
  void trim_locked();
  // Under the lock: marks every pump asleep or parked with events to take as due to be
  // roused and queues it in `to_wake_`.
  void collect_sleepers_locked();
  // Under the lock: takes up to `count` pumps from `to_wake_` for `rouse` to wake.
  void pop_to_wake_locked(std::size_t count, std::vector<detail::Rousing>& out);
  void close(const CursorRef& cursor);
  void end(const CursorRef& cursor);

  std::mutex mutex_;
  std::deque<Frame> events_;       // positions `base_` to `head_`
  std::uint64_t base_ = 0;         // position of `events_.front()`
  std::uint64_t head_ = 0;         // position of the next event offered
  std::vector<CursorRef> places_;  // the open places, in order of joining
  std::deque<CursorRef> to_wake_;  // due to be roused, by the pumps roused before them
};

struct ViewerPumpArgs {
  ConnRef conn;
  std::uint64_t session_id;
  std::vector<Frame> backlog;  // the "size" event, then output from `from_seq` on
  FeedReader feed;
  std::shared_ptr<const std::atomic<bool>> evicted;
};

struct ControllerPumpArgs {
  std::uint64_t session_id = 0;
  ConnRef conn;
  std::vector<BacklogChunk> backlog;
  Receiver<ControllerItem> queue;
  std::shared_ptr<std::atomic<std::uint64_t>> resume_seq;
  std::uint64_t generation = 0;  // this installation's
  std::shared_ptr<const std::atomic<std::uint64_t>> current_generation;
};

// Pump threads only loop over a queue and write: a small stack is plenty, and an idle
// seat's memory is mostly its threads' touched stack pages.
inline constexpr std::size_t kPumpStack = 64 * 1024;

// How long an idle pump keeps its thread: long enough that a typing client does not pay a
// thread start per key, short enough that idle seats soon hold none.
inline constexpr std::chrono::milliseconds kPumpLinger{1000};

// Start the pump's thread. On failure the pump is dropped, its queue's receiving end with
// it: the log's next offer finds the queue ended.
Status start_viewer_pump(ViewerPumpArgs args);
Status start_controller_pump(ControllerPumpArgs args);

// resume_seq = max(resume_seq, seq + 1).
void advance_resume_seq_max(std::atomic<std::uint64_t>& resume_seq, std::uint64_t seq);
// resume_seq = seq + 1 only when it is exactly seq now.
void advance_resume_seq_from(std::atomic<std::uint64_t>& resume_seq, std::uint64_t seq);

}  // namespace vyr::broker
