// Event pumps: the threads that write a seat's events to one attached client.
//
// A pump first replays the backlog its log handed it, then forwards live items from its
// bounded queue until the queue is closed. A pump whose queue stays empty for
// `kPumpLinger` gives its thread back and parks on its queue (`Receiver::park`); the next
// item, or the queue's end, starts a thread for it again, so an idle client costs its seat
// no thread. Pumps hold one connection's send lock for one
// frame at a time and take neither the session table nor a log, so a slow client blocks
// only its own pumps. When a pump ends early (a failed write), its queue's receiving end
// goes with it and the log notices at its next offer.
//
// `resume_seq` is the number of the next chunk a controller has not been sent in order.
// It only moves by compare-and-exchange, so the replay and live writes of overlapping
// controller installations never move it backwards.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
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

struct ViewerPumpArgs {
  ConnRef conn;
  std::uint64_t session_id;
  std::vector<Frame> backlog;  // the "size" event, then output from `from_seq` on
  Receiver<Frame> queue;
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
