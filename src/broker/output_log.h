// A seat's output log: the ring of its recent output chunks, its controller slot and its
// viewers, and every rule about who receives which chunk.
//
// The seat's output reader hands each chunk to `DrainSink`, which encodes its "output"
// frame once, outside the log's lock, and appends it. Under the lock the frame is only
// shared: into the ring, once into the seat's `ViewerFeed` that every viewer reads at its
// own cursor (so a chunk costs one append however many watch), and into the controller's
// queue, without blocking and without waking the pumps: while output streams in, the pumps
// are roused once per `kWriteBatchBytes` of output and whenever the reader is about to wait
// for more (`pump_waker`), so a burst costs each pump one wake-up, not one per chunk, and
// no chunk waits longer than the output's next pause. The log never waits for a client: a
// viewer with `kViewerQueueDepth` events offered and not yet taken refuses the next and is
// evicted at once; a controller whose queue refuses a chunk loses that chunk and, once the
// refusal comes 5 s or more after its last accepted item (or at once when its pump has
// ended), loses control, unless a newer controller was installed meanwhile.
//
// Lock order (the broker's whole order, written once here and in broker.h):
//   session table  ->  a seat's output log  ->  the seat's `.info.lock` (through the store)
// A seat's viewer feed has a lock of its own, a leaf taken under the log's or alone.
// A connection's send lock is never taken while the table or a log is held: only the pump
// threads and the exit announcement write to connections, and they hold no log.
//
// `generation` and `resume_seq` are shared with the pump threads and change without the
// log's lock: `generation` is raised with acquire-release and read with acquire ordering;
// `resume_seq` only moves by compare-and-exchange (pump.h).
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/breakable_lock.h"
#include "base/channel.h"
#include "broker/pump.h"
#include "broker/send.h"
#include "proto/msg.h"

namespace vyr::broker {

// Most viewers one seat accepts; the 33rd viewer request is refused.
inline constexpr std::size_t kViewerCap = 32;
// Live items a controller may have queued; beyond that its chunks are dropped.
inline constexpr std::size_t kControllerQueueDepth = 4096;
// How long a controller may refuse chunks before it loses control: long enough for a
// client that pauses, short enough that a dead one does not keep the seat.
inline constexpr std::chrono::milliseconds kControllerStallLimit{5000};
// The ring a broker bound the ordinary way keeps per seat, counted in chunks.
inline constexpr std::size_t kDefaultRingCapacity = 4096;

struct ControllerSlot {
  Sender<ControllerItem> queue;
  ConnRef conn;
  std::optional<std::string> by;
  std::chrono::steady_clock::time_point last_ok;
};

struct ViewerHandle {
  std::uint64_t id = 0;
  FeedPlace place;  // dropping it closes the viewer's place in the feed
  ConnRef conn;
  std::shared_ptr<std::atomic<bool>> evicted;
};

struct AppendOutcome {
  std::uint64_t seq = 0;
  bool stalled = false;
  std::uint64_t generation = 0;  // meaningful only when stalled
};

// Process-wide counters of the trace lines; touched only while tracing is on.
struct LogTraceCounters {
  std::atomic<std::uint64_t> ctrl_accepted{0};
  std::atomic<std::uint64_t> ctrl_refused{0};
  std::atomic<std::uint64_t> drained{0};
  std::atomic<std::uint64_t> lock_wait_total_us{0};
  std::atomic<std::uint64_t> lock_wait_max_us{0};
  std::atomic<std::uint64_t> viewers_evicted{0};
};
LogTraceCounters& log_trace_counters();
// The chunks-drained counter the connection trace lines quote.
std::uint64_t drained_chunks();

// Every member function runs with the caller holding the log's lock.
class OutputLog {
 public:
  OutputLog(std::uint64_t session_id, std::size_t capacity, std::string endpoint,
            std::uint16_t rows, std::uint16_t cols);
  OutputLog(OutputLog&&) = default;

  // Appends the chunk whose "output" frame is `frame`, numbered `next_seq()`.
  AppendOutcome append(Frame frame, std::chrono::steady_clock::time_point now);
  proto::SubscribeOutcome attach(ConnRef conn, std::uint64_t from_seq, proto::AttachIntent intent,
                                 std::optional<std::string> by);
  void add_viewer(ConnRef conn, std::uint64_t from_seq);
  void set_controller(ConnRef conn, std::optional<std::string> by, std::uint64_t from_seq);
  void clear_controller();
  void clear_stalled_controller(std::uint64_t generation);
  void resize(std::uint16_t rows, std::uint16_t cols);
  void detach(const ConnSink& conn);
  // Wakes every pump that an append left asleep on a queue it has not seen yet.
  void wake_pumps();
  // The controller's connection first, then every viewer's.
  std::vector<ConnRef> subscriber_sinks() const;
  std::optional<std::string> controller_by() const;
  bool is_controller(const ConnSink& conn) const;
  std::uint64_t resume_seq() const;
  void publish_driven_by() const;
  void publish_viewer_count() const;

  std::uint64_t session_id() const { return session_id_; }
  std::uint64_t next_seq() const { return next_seq_; }
  std::size_t viewer_count() const { return viewers_.size(); }
  bool has_controller() const { return controller_.has_value(); }
  std::uint16_t rows() const { return rows_; }
  std::uint16_t cols() const { return cols_; }

 private:
  // Removes the listed viewers, marking them evicted; their pumps finish what is queued
  // and then write "viewer_evicted".
  void evict(std::span<const std::uint64_t> ids);
  // `deferred`: the offer leaves the pumps asleep (`wake_pumps` pays for it).
  void offer_to_viewers(const Frame& frame, std::vector<std::uint64_t>& refused, bool deferred);

  std::uint64_t session_id_;
  std::deque<BacklogChunk> ring_;
  std::size_t capacity_;
  std::uint64_t next_seq_ = 0;
  std::string endpoint_;
  std::uint16_t rows_;
  std::uint16_t cols_;
  std::optional<ControllerSlot> controller_;
  std::shared_ptr<std::atomic<std::uint64_t>> generation_;
  std::shared_ptr<std::atomic<std::uint64_t>> resume_seq_;
  // In order of arrival, so by id.
  std::vector<ViewerHandle> viewers_;
  // Made with the first viewer, so a seat nobody watches holds none.
  std::shared_ptr<ViewerFeed> feed_;
  std::uint64_t next_viewer_id_ = 0;
  // Output appended since the pumps were last woken, in frame bytes.
  std::size_t unwoken_bytes_ = 0;
  bool wake_owed_ = false;
};

using SharedLog = std::shared_ptr<BreakableLock<OutputLog>>;

SharedLog make_output_log(std::uint64_t session_id, std::size_t capacity, std::string endpoint,
                          std::uint16_t rows, std::uint16_t cols);

// The seat's reader calls this before it waits for more output (term::WaitHook): the
// pumps its appends left asleep are woken.
std::function<void()> pump_waker(SharedLog log);

// The seat's output sink: called by its output reader thread alone, once per chunk.
class DrainSink {
 public:
  DrainSink(SharedLog log, std::uint64_t session_id)
      : log_(std::move(log)), session_id_(session_id) {}
  void operator()(std::span<const std::byte> chunk);

 private:
  SharedLog log_;
  std::uint64_t session_id_;
  // The reader thread is the only appender, so it knows the next number without the
  // lock and can encode the frame before taking it.
  std::uint64_t expected_seq_ = 0;
  // Frames of consecutive chunks lie in a row, so a pump writes a run without copying it.
  FrameArena arena_;
};

}  // namespace vyr::broker
