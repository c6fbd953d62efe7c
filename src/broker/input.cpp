#include "broker/input.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <expected>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <utility>

#include "base/env.h"
#include "base/text.h"
#include "base/thread.h"
#include "broker/send.h"
#include "store/info.h"
#include "store/nidet.h"
#include "term/pty.h"

namespace vyr::broker {

class InputQueue {
 public:
  enum class Push { Accepted, Full, Closed };
  // What the writer thread writes next: every reply owed, else the oldest chunk.
  struct Next {
    std::uint64_t replies = 0;
    Bytes chunk;
  };
  enum class Idle { Ended, Parked };

  explicit InputQueue(std::size_t depth) : depth_(depth) {}

  Push push(Bytes chunk) {
    std::unique_lock held(mutex_);
    if (receiving_closed_) return Push::Closed;
    if (chunks_.size() >= depth_) return Push::Full;
    chunks_.push_back(std::move(chunk));
    wake(held);
    return Push::Accepted;
  }

  // Replies are owed, not queued: they take no room from the chunks, and a program that
  // asks a great many times while its input is stuck costs one counter.
  void owe_replies(std::uint64_t count) {
    std::unique_lock held(mutex_);
    if (receiving_closed_) return;
    replies_ += count;
    wake(held);
  }

  // Waits for the next thing to write: none once sending has ended and all is written
  // (`Ended`). After `kInputLinger` with nothing to write the writer parks (`Parked`): its
  // thread ends, and the next chunk, reply or the end of sending runs `restart()` (once,
  // outside the lock) to start another.
  std::expected<Next, Idle> next(const std::function<std::function<void()>()>& restart) {
    std::unique_lock held(mutex_);
    auto ready = [&] { return replies_ > 0 || !chunks_.empty() || sending_closed_; };
    if (!ready_.wait_for(held, kInputLinger, ready)) {
      restart_ = restart();
      return std::unexpected(Idle::Parked);
    }
    if (replies_ > 0) return Next{.replies = std::exchange(replies_, 0), .chunk = {}};
    if (chunks_.empty()) return std::unexpected(Idle::Ended);
    Bytes chunk = std::move(chunks_.front());
    chunks_.pop_front();
    return Next{.replies = 0, .chunk = std::move(chunk)};
  }

  void close_sending() {
    std::unique_lock held(mutex_);
    sending_closed_ = true;
    wake(held);
  }

  void close_receiving() {
    std::deque<Bytes> dropped;  // freed outside the lock
    std::lock_guard held(mutex_);
    receiving_closed_ = true;
    dropped.swap(chunks_);
  }

 private:
  // How long an idle writer keeps its thread: long enough that typing does not pay a thread
  // start per key, short enough that idle seats soon hold none.
  static constexpr std::chrono::milliseconds kInputLinger{1000};

  // Wakes the writer thread, or starts one when the writer is parked; releases `held`.
  void wake(std::unique_lock<std::mutex>& held) {
    std::function<void()> run = std::exchange(restart_, nullptr);
    held.unlock();
    if (run) {
      run();
    } else {
      ready_.notify_one();
    }
  }

  // Guards the chunks, the replies owed, the two flags and `restart_`. A leaf: the writer's
  // restart is built under it but run, like every wake-up, only after it is released, and
  // dropped chunks are freed outside it.
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<Bytes> chunks_;
  const std::size_t depth_;
  std::uint64_t replies_ = 0;
  bool sending_closed_ = false;    // the InputWriter is gone
  bool receiving_closed_ = false;  // the writer has ended for good
  std::function<void()> restart_;  // set while the writer is parked
};

namespace {

// The writer thread only waits on its queue and writes: a small stack is plenty.
constexpr std::size_t kInputWriterStack = 64 * 1024;
// Replies are written in runs of this many from one fixed block.
constexpr std::size_t kRepliesPerWrite = 64;

const std::array<std::byte, term::CURSOR_REPLY.size() * kRepliesPerWrite>& reply_block() {
  static const auto block = [] {
    std::array<std::byte, term::CURSOR_REPLY.size() * kRepliesPerWrite> run{};
    for (std::size_t i = 0; i < kRepliesPerWrite; ++i) {
      std::copy(term::CURSOR_REPLY.begin(), term::CURSOR_REPLY.end(),
                run.begin() + static_cast<std::ptrdiff_t>(i * term::CURSOR_REPLY.size()));
    }
    return run;
  }();
  return block;
}

void write_replies(const SeatInput& seat, std::uint64_t count) {
  while (count > 0) {
    std::uint64_t run = std::min<std::uint64_t>(count, kRepliesPerWrite);
    seat(std::span(reply_block()).first(run * term::CURSOR_REPLY.size()));
    count -= run;
  }
}

using SharedSeat = std::shared_ptr<const SeatInput>;

Status start_input_thread(std::shared_ptr<InputQueue> queue, SharedSeat seat);

// Writes until the queue ends (true) or the writer parks (false).
bool input_writer(const std::shared_ptr<InputQueue>& queue, const SharedSeat& seat) {
  auto restart = [&] {
    return std::function<void()>([queue, seat] {
      // Without a thread the writer ends for good: later chunks find the queue closed.
      if (!start_input_thread(queue, seat)) queue->close_receiving();
    });
  };
  for (;;) {
    auto next = queue->next(restart);
    if (!next) return next.error() == InputQueue::Idle::Ended;
    if (next->replies > 0) {
      write_replies(*seat, next->replies);
      continue;
    }
    wedge_trace_fmt("input_writer: write_input {} bytes to PTY", next->chunk.size());
    (*seat)(next->chunk);
  }
}

Status start_input_thread(std::shared_ptr<InputQueue> queue, SharedSeat seat) {
  return start_thread(
      "vyr-input",
      [queue = std::move(queue), seat = std::move(seat)] {
        // However the thread ends, other than by parking, later chunks find the queue
        // closed.
        struct Closing {
          InputQueue& queue;
          bool parked = false;
          ~Closing() {
            if (!parked) queue.close_receiving();
          }
        } closing{*queue};
        closing.parked = !input_writer(queue, seat);
      },
      kInputWriterStack);
}

}  // namespace

std::size_t input_queue_depth_from(const std::optional<std::string>& value) {
  if (!value) return kDefaultInputQueueDepth;
  auto depth = parse_u64(*value);
  if (!depth || *depth == 0 || *depth > SIZE_MAX) return kDefaultInputQueueDepth;
  return static_cast<std::size_t>(*depth);
}

std::size_t input_queue_depth() {
  return input_queue_depth_from(env_var("VYR_INPUT_QUEUE_DEPTH"));
}

Result<std::shared_ptr<InputWriter>> InputWriter::create(std::shared_ptr<term::PtySession> pty,
                                                         std::string endpoint) {
  SeatInput seat = [pty = std::move(pty)](std::span<const std::byte> chunk) {
    (void)pty->write_input(chunk);  // a seat that cannot take input loses it; the next goes on
  };
  return create_with(std::move(seat), std::move(endpoint), input_queue_depth());
}

Result<std::shared_ptr<InputWriter>> InputWriter::create_with(SeatInput seat, std::string endpoint,
                                                              std::size_t depth) {
  auto queue = std::make_shared<InputQueue>(depth);
  auto started = start_input_thread(queue, std::make_shared<const SeatInput>(std::move(seat)));
  if (!started) return std::unexpected(started.error());
  return std::make_shared<InputWriter>(std::move(queue), std::move(endpoint));
}

InputWriter::InputWriter(std::shared_ptr<InputQueue> queue, std::string endpoint)
    : queue_(std::move(queue)), endpoint_(std::move(endpoint)) {}

InputWriter::~InputWriter() {
  queue_->close_sending();
}

bool InputWriter::enqueue(Bytes chunk) {
  switch (queue_->push(std::move(chunk))) {
    case InputQueue::Push::Accepted:
      accepted();
      return true;
    case InputQueue::Push::Full:
      refuse();
      return false;
    case InputQueue::Push::Closed:  // a writer thread that has gone leaves the flag as it was
      return false;
  }
  return false;
}

term::ReplySink InputWriter::cursor_replies() const {
  return [queue = queue_](std::uint64_t count) { queue->owe_replies(count); };
}

void InputWriter::accepted() {
  if (backpressure_.exchange(false, std::memory_order_acq_rel)) publish_backpressure(false);
}

void InputWriter::refuse() {
  if (!backpressure_.exchange(true, std::memory_order_acq_rel)) publish_backpressure(true);
}

void InputWriter::publish_backpressure(bool backed_up) const {
  if (endpoint_.empty()) return;
  auto dir = store::session_dir(endpoint_);
  if (!dir) return;
  (void)store::set_input_backpressure(*dir, backed_up);  // info.json is often absent
}

void InjectFloor::open() {
  open_ = true;
  buffer_.clear();
}

FloorTake InjectFloor::try_buffer(std::span<const std::byte> bytes) {
  if (!open_) return FloorTake::Closed;
  if (bytes.size() > kFloorCapacity - buffer_.size()) return FloorTake::Refused;
  buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
  return FloorTake::Buffered;
}

std::optional<Bytes> InjectFloor::pop_or_close() {
  if (buffer_.empty()) {
    open_ = false;
    return std::nullopt;
  }
  return std::exchange(buffer_, Bytes{});
}

std::size_t flush_inject_floor(FloorLock& floor, InputWriter& input) {
  std::size_t total = 0;
  for (;;) {
    std::optional<Bytes> held;
    {
      auto locked = lock_or_die(floor, "injection floor");
      held = locked->pop_or_close();
    }
    if (!held) break;
    total += held->size();
    input.enqueue(std::move(*held));
  }
  wedge_trace_fmt(
      "flush_inject_floor: enqueued {} buffered controller bytes to InputWriter (0 = nothing was "
      "buffered/flushed)",
      total);
  return total;
}

bool dispatch_input(FloorLock* floor, InputWriter& input, std::span<const std::byte> bytes) {
  FloorTake take = FloorTake::Closed;
  if (floor) {
    auto locked = lock_or_die(*floor, "injection floor");
    take = locked->try_buffer(bytes);
  }
  if (take == FloorTake::Refused) input.refuse();
  const bool buffered = take != FloorTake::Closed;
  wedge_trace_fmt(
      "dispatch_input: {} bytes → buffered_in_floor={} (false = passes straight to write_input)",
      bytes.size(), buffered);
  return buffered;
}

}  // namespace vyr::broker
