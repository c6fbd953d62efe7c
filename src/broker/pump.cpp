#include "broker/pump.h"

#include "proto/msg.h"

namespace vyr::broker {

void viewer_pump(ViewerPumpArgs args) {
  for (const Frame& frame : args.backlog) {
    if (!args.conn->write(frame)) return;
  }
  args.backlog = {};  // the replay's references are not kept for the viewer's life
  while (auto frame = args.queue.recv()) {
    if (!args.conn->write(*frame)) return;
  }
  if (args.evicted->load(std::memory_order_acquire)) {
    args.conn->write(Frame::of(proto::viewer_evicted_envelope(args.session_id)));
  }
}

void controller_pump(ControllerPumpArgs args) {
  for (const BacklogChunk& chunk : args.backlog) {
    // Tested under the send lock: once a newer installation exists, not one more frame of
    // this one may reach the stream.
    auto outcome = args.conn->write_if(chunk.frame, [&] {
      return args.current_generation->load(std::memory_order_acquire) == args.generation;
    });
    if (outcome != ConnSink::WriteOutcome::Written) return;
    advance_resume_seq_max(*args.resume_seq, chunk.seq);
  }
  args.backlog = {};
  while (auto item = args.queue.recv()) {
    if (!args.conn->write(item->frame)) return;
    if (item->seq) advance_resume_seq_from(*args.resume_seq, *item->seq);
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
