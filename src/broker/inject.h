// Injection: endpoint input for a seat with a translator becomes key commands typed into
// the seat, while the seat's controller input waits on the injection floor.
//
// Per seat with a translator one worker thread takes injection jobs one at a time:
//   idle       floor closed; waits for a job, or ends when the seat's handle is gone
//   injecting  floor open, deadline armed; the job goes to the translator as an "event"
//              line, and its key commands go into the seat's queue until a commit
//   faulted    no commit in time, the translator's output ended, or the "event" could not
//              be written in time: the floor is flushed, the translator shut down for good,
//              and from then on endpoint input goes straight to the seat ("raw inject")
// Whichever way an injection ends, the held controller input is flushed into the queue
// after the injected keys, in arrival order. What the translator wrote before a job began
// is never typed for that job, however much of it there is.
//
// Nothing here waits on the translator without a bound: the "event" line is written within
// the time the injection has left, the "input" notice only when it can go at once, and the
// floor holds a bounded number of bytes (input.h). So a translator that stops reading costs
// its seat one injection's deadline at most, and never blocks a client connection. Jobs
// wait in a bounded queue too: one that finds it full is dropped like a chunk a full input
// queue refuses (the seat's `input_backpressure` rises).
//
// Locks: the floor and the translator's locks are taken one at a time, never under the
// session table or an output log. `faulted` is one-way: set once, never cleared.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/channel.h"
#include "broker/input.h"
#include "broker/translation.h"

namespace vyr::broker {

// A seat's injection state; shared by the seat's table entry and the request handlers that
// copied it out. When the last share goes, the worker shuts the translator down and ends.
struct InjectHandle {
  Sender<std::string> jobs;
  std::shared_ptr<FloorLock> floor;
  std::shared_ptr<Translator> translator;
  std::shared_ptr<std::atomic<bool>> faulted;

  bool is_faulted() const { return faulted->load(std::memory_order_relaxed); }
};

inline constexpr std::chrono::milliseconds kDefaultInjectCommitDeadline{5000};
// Injection jobs waiting behind the running one. Each may take a whole deadline, so more
// than this is a flood that would only pile up memory behind a slow translator.
inline constexpr std::size_t kInjectJobQueueDepth = 256;

// `VYR_INJECT_COMMIT_DEADLINE_MS` read now: decimal milliseconds (0 allowed), else 5 s.
std::chrono::milliseconds inject_commit_deadline();
std::chrono::milliseconds inject_commit_deadline_from(const std::optional<std::string>& value);

// Starts the seat's translator and its injection worker. None when the program cannot be
// started: that is written to standard error and the seat runs without one. Without a
// `commit_deadline`, each injection reads `inject_commit_deadline()` when it starts.
std::shared_ptr<InjectHandle> attach_translator(
    const std::string& endpoint, std::shared_ptr<InputWriter> input, const std::string& program,
    std::optional<std::chrono::milliseconds> commit_deadline = std::nullopt);

// Marks the seat's translation as faulted for good and shuts its translator down.
void inject_fault(std::atomic<bool>& faulted, Translator& translator, std::string_view reason);

// ---- what the input requests call ------------------------------------------------------

// Tells a seat's live translator that controller input arrived (the "input" notice). Never
// waits: a notice that cannot be written at once is dropped. Does nothing without a live
// translator.
void notify_controller_input(const InjectHandle* inject);

// Controller input: held on the floor while an injection runs, else queued for the seat.
void deliver_controller_input(const InjectHandle* inject, InputWriter& input, Bytes bytes);

// Endpoint input for a seat found under `endpoint`: handed to a live translator as an
// injection job (as UTF-8, invalid sequences replaced by U+FFFD), or else queued for the
// seat unchanged, past the floor. Writes the "ENDPOINT_INJECT:" line of the path taken. A
// job that finds the job queue full is dropped and counted as refused input.
void deliver_endpoint_input(std::string_view endpoint, const InjectHandle* inject,
                            InputWriter& input, Bytes bytes);

// `bytes` as UTF-8 text, each invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::span<const std::byte> bytes);

}  // namespace vyr::broker
