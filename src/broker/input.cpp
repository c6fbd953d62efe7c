#include "broker/input.h"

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

namespace {

// The writer thread only waits on its queue and writes: a small stack is plenty.
constexpr std::size_t kInputWriterStack = 64 * 1024;

void input_writer(Receiver<Bytes> queue, const SeatInput& seat) {
  while (auto chunk = queue.recv()) {
    wedge_trace_fmt("input_writer: write_input {} bytes to PTY", chunk->size());
    seat(*chunk);
  }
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

std::shared_ptr<InputWriter> InputWriter::create(std::shared_ptr<term::PtySession> pty,
                                                 std::string endpoint) {
  SeatInput seat = [pty = std::move(pty)](std::span<const std::byte> chunk) {
    (void)pty->write_input(chunk);  // a seat that cannot take input loses it; the next goes on
  };
  return create_with(std::move(seat), std::move(endpoint), input_queue_depth());
}

std::shared_ptr<InputWriter> InputWriter::create_with(SeatInput seat, std::string endpoint,
                                                      std::size_t depth) {
  auto [sender, receiver] = bounded_channel<Bytes>(depth);
  auto writer = std::make_shared<InputWriter>(std::move(sender), std::move(endpoint));
  // The thread starter takes a copyable body; the receiver travels behind a shared owner.
  auto queue = std::make_shared<Receiver<Bytes>>(std::move(receiver));
  auto started = start_thread(
      "vyr-input",
      [queue = std::move(queue), seat = std::move(seat)] { input_writer(std::move(*queue), seat); },
      kInputWriterStack);
  if (!started) throw std::runtime_error("input writer cannot start: " + started.error().text());
  return writer;
}

InputWriter::InputWriter(Sender<Bytes> queue, std::string endpoint)
    : queue_(std::move(queue)), endpoint_(std::move(endpoint)) {}

bool InputWriter::enqueue(Bytes chunk) {
  auto sent = queue_.try_send(std::move(chunk));
  if (sent) {
    accepted();
    return true;
  }
  // A writer thread that has gone leaves the flag as it was.
  if (sent.error() == TrySendError::Full) refuse();
  return false;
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
