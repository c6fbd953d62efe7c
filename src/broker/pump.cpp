#include "broker/pump.h"

#include <expected>
#include <functional>

#include "base/thread.h"
#include "proto/msg.h"

namespace vyr::broker {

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

// The next item, or why there is none. Before blocking for it, gives back the batch
// buffers, so an idle pump holds no memory beyond its stack; after `kPumpLinger` without
// one, parks the pump with `restart` and gives back the thread too.
template <class Item, class Batch>
std::expected<Item, Idle> next_item(Receiver<Item>& queue, std::string& scratch, Batch& batch,
                                    const std::function<std::function<void()>()>& restart) {
  auto ready = queue.try_recv();
  if (ready) return std::move(*ready);
  if (ready.error() == RecvError::Disconnected) return std::unexpected(Idle::Ended);
  std::string().swap(scratch);
  Batch().swap(batch);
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
template <class Pump>
std::function<void()> restart_of(const Pump& pump, Status (*start)(Pump)) {
  return [pump, start] {
    if (!start(pump)) pump->queue.close();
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
    args.backlog = {};  // the replay's references are not kept for the viewer's life
  }
  std::vector<Frame> batch;
  auto restart = [&pump] { return restart_of(pump, &start_viewer_thread); };
  for (;;) {
    auto frame = next_item(args.queue, scratch, batch, restart);
    if (!frame) {
      if (frame.error() == Idle::Parked) return;  // not one more touch of `args`
      break;
    }
    gather(args.queue, std::move(*frame), batch, frame_size);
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
    args.backlog = {};
  }
  std::vector<ControllerItem> batch;
  auto item_size = [](const ControllerItem& item) { return item.frame.size(); };
  auto restart = [&pump] { return restart_of(pump, &start_controller_thread); };
  for (;;) {
    auto item = next_item(args.queue, scratch, batch, restart);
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
