#include "broker/pump.h"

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

// The next item; before blocking for it, gives back the batch buffers, so an idle pump
// holds no memory beyond its stack.
template <class Item, class Batch>
std::optional<Item> next_item(Receiver<Item>& queue, std::string& scratch, Batch& batch) {
  auto ready = queue.try_recv();
  if (ready) return std::move(*ready);
  if (ready.error() == RecvError::Disconnected) return std::nullopt;
  std::string().swap(scratch);
  Batch().swap(batch);
  return queue.recv();
}

}  // namespace

void viewer_pump(ViewerPumpArgs args) {
  std::string scratch;
  auto frame_size = [](const Frame& f) { return f.size(); };
  bool replayed = write_in_batches(
      std::span<const Frame>(args.backlog), frame_size,
      [&](std::span<const Frame> run) { return args.conn->write_all(run, scratch); });
  if (!replayed) return;
  args.backlog = {};  // the replay's references are not kept for the viewer's life
  std::vector<Frame> batch;
  while (auto frame = next_item(args.queue, scratch, batch)) {
    gather(args.queue, std::move(*frame), batch, frame_size);
    if (!args.conn->write_all(batch, scratch)) return;
  }
  batch = {};
  if (args.evicted->load(std::memory_order_acquire)) {
    args.conn->write(Frame::of(proto::viewer_evicted_envelope(args.session_id)));
  }
}

void controller_pump(ControllerPumpArgs args) {
  std::string scratch;
  std::vector<Frame> frames;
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
  std::vector<ControllerItem> batch;
  auto item_size = [](const ControllerItem& item) { return item.frame.size(); };
  while (auto item = next_item(args.queue, scratch, batch)) {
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
