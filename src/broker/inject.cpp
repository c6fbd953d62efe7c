#include "broker/inject.h"

#include <algorithm>
#include <stdexcept>
#include <thread>
#include <utility>

#include "base/env.h"
#include "base/text.h"
#include "base/thread.h"
#include "broker/send.h"
#include "store/epoch.h"

namespace vyr::broker {

namespace {

using Clock = std::chrono::steady_clock;

// The worker formats one JSON line per job and otherwise waits.
constexpr std::size_t kWorkerStack = 128 * 1024;

constexpr std::string_view kNoCommitReason = "no {commit} within INJECT_COMMIT_DEADLINE";
constexpr std::string_view kStdinFailedReason = "stdin write failed";

struct WorkerParts {
  std::shared_ptr<InputWriter> input;
  std::shared_ptr<Translator> translator;
  std::shared_ptr<FloorLock> floor;
  Receiver<KeyCmdAt> commands;
  Receiver<std::string> jobs;
  std::shared_ptr<std::atomic<bool>> faulted;
  std::optional<std::chrono::milliseconds> commit_deadline;
};

void open_floor(FloorLock& floor) {
  lock_or_die(floor, "injection floor")->open();
}

// Applies the translator's commands until a commit; false when the injection failed.
// Commands whose lines began before `fresh_from` in the translator's output were written
// before this job began: they belong to an earlier injection or to none, and are dropped.
bool run_injection(WorkerParts& parts, Clock::time_point deadline, std::uint64_t fresh_from) {
  for (;;) {
    auto now = Clock::now();
    auto left = deadline > now ? deadline - now : Clock::duration::zero();
    if (left == Clock::duration::zero()) {
      wedge_trace("inject_worker: DEADLINE elapsed (no commit) → break → flush+fault");
      return false;
    }
    auto read = parts.commands.recv_timeout(left);
    if (!read) {
      wedge_trace_fmt("inject_worker: cmd_rx ended ({}) → no commit → flush+fault",
                      read.error() == RecvError::Timeout ? "Timeout" : "Disconnected");
      return false;
    }
    if (read->line_start < fresh_from) continue;
    const KeyCmd& command = read->command;
    if (auto* key = std::get_if<KeyCmd::Key>(&command.value)) {
      if (auto bytes = key_bytes(key->key)) parts.input->enqueue(std::move(*bytes));
    } else if (auto* text = std::get_if<KeyCmd::Text>(&command.value)) {
      auto bytes = std::as_bytes(std::span(text->text));
      parts.input->enqueue(Bytes(bytes.begin(), bytes.end()));
    } else if (auto* delay = std::get_if<KeyCmd::Delay>(&command.value)) {
      auto wanted = std::chrono::milliseconds(
          std::min<std::uint64_t>(delay->delay_ms, std::chrono::milliseconds::max().count()));
      auto remaining = deadline - Clock::now();
      if (remaining > Clock::duration::zero()) {
        std::this_thread::sleep_for(std::min<Clock::duration>(wanted, remaining));
      }
    } else {
      wedge_trace("inject_worker: COMMIT received → flush+release");
      return true;
    }
  }
}

void inject_worker(WorkerParts parts) {
  while (auto job = parts.jobs.recv()) {
    // Everything the translator has written so far is stale, whether it waits in the
    // command queue, in the reader or still in the pipe behind a full queue.
    const std::uint64_t fresh_from = parts.translator->output_written_so_far();
    open_floor(*parts.floor);
    wedge_trace("inject_worker: FLOOR OPEN (operator input now buffers; deadline armed)");
    // The deadline covers the "event" line too: a translator that stops reading uses up
    // this injection's time, not more.
    const auto deadline =
        Clock::now() + (parts.commit_deadline ? *parts.commit_deadline : inject_commit_deadline());
    if (!parts.translator->send(ToBinary{ToBinary::Event{std::move(*job)}}, deadline)) {
      flush_inject_floor(*parts.floor, *parts.input);
      inject_fault(*parts.faulted, *parts.translator, kStdinFailedReason);
      return;
    }
    const bool committed = run_injection(parts, deadline, fresh_from);
    flush_inject_floor(*parts.floor, *parts.input);
    if (!committed) {
      inject_fault(*parts.faulted, *parts.translator, kNoCommitReason);
      return;
    }
  }
  // The seat is gone.
  parts.translator->shutdown();
}

}  // namespace

std::chrono::milliseconds inject_commit_deadline_from(const std::optional<std::string>& value) {
  if (!value) return kDefaultInjectCommitDeadline;
  auto ms = parse_u64(*value);
  if (!ms) return kDefaultInjectCommitDeadline;
  // Far beyond any useful deadline, and safe to add to the clock.
  constexpr std::uint64_t kLongest = 1000ull * 60 * 60 * 24 * 365;
  return std::chrono::milliseconds(std::min(*ms, kLongest));
}

std::chrono::milliseconds inject_commit_deadline() {
  return inject_commit_deadline_from(env_var("VYR_INJECT_COMMIT_DEADLINE_MS"));
}

void inject_fault(std::atomic<bool>& faulted, Translator& translator, std::string_view reason) {
  faulted.store(true, std::memory_order_relaxed);
  stderr_line("TRANSLATION_FAULT: {} — terminating binary, reverting to raw inject", reason);
  translator.shutdown();
}

std::shared_ptr<InjectHandle> attach_translator(
    const std::string& endpoint, std::shared_ptr<InputWriter> input, const std::string& program,
    std::optional<std::chrono::milliseconds> commit_deadline) {
  auto [command_sender, command_receiver] = bounded_channel<KeyCmdAt>(kKeyCmdQueueDepth);
  auto translator = Translator::spawn(program, std::move(command_sender));
  if (!translator) {
    stderr_line("TRANSLATION_SPAWN_FAILED:{}: {} — degrading to raw inject", program,
                translator.error().text());
    return nullptr;
  }
  // A translator too slow to take its first line is found out by the first injection.
  (void)(*translator)
      ->send_now(ToBinary{ToBinary::Init{endpoint, store::host_name().value_or("")}});

  auto floor = std::make_shared<FloorLock>();
  auto faulted = std::make_shared<std::atomic<bool>>(false);
  auto [job_sender, job_receiver] = bounded_channel<std::string>(kInjectJobQueueDepth);
  auto parts = std::make_shared<WorkerParts>(WorkerParts{.input = std::move(input),
                                                         .translator = *translator,
                                                         .floor = floor,
                                                         .commands = std::move(command_receiver),
                                                         .jobs = std::move(job_receiver),
                                                         .faulted = faulted,
                                                         .commit_deadline = commit_deadline});
  auto started = start_thread(
      "vyr-inject", [parts = std::move(parts)] { inject_worker(std::move(*parts)); }, kWorkerStack);
  if (!started) {
    // The translator goes with `parts`: it is shut down like one that faulted.
    stderr_line("TRANSLATION_SPAWN_FAILED:{}: {} — degrading to raw inject", program,
                started.error().text());
    return nullptr;
  }
  return std::make_shared<InjectHandle>(InjectHandle{.jobs = std::move(job_sender),
                                                     .floor = std::move(floor),
                                                     .translator = std::move(*translator),
                                                     .faulted = std::move(faulted)});
}

void notify_controller_input(const InjectHandle* inject) {
  if (!inject || inject->is_faulted()) return;
  (void)inject->translator->send_now(ToBinary{ToBinary::Input{}});
}

void deliver_controller_input(const InjectHandle* inject, InputWriter& input, Bytes bytes) {
  if (!dispatch_input(inject ? inject->floor.get() : nullptr, input, bytes)) {
    input.enqueue(std::move(bytes));
  }
}

void deliver_endpoint_input(std::string_view endpoint, const InjectHandle* inject,
                            InputWriter& input, Bytes bytes) {
  if (inject && !inject->is_faulted()) {
    // The handle is shared, but its sender is a copyable handle onto the one channel.
    Sender<std::string> jobs = inject->jobs;
    auto sent = jobs.try_send(utf8_lossy(bytes));
    if (sent) {
      stderr_line("ENDPOINT_INJECT:{} ({} bytes → translation binary)", endpoint, bytes.size());
      return;
    }
    if (sent.error() == TrySendError::Full) {
      input.refuse();
      return;
    }
  }
  stderr_line("ENDPOINT_INJECT:{} ({} bytes, idle-direct — activity not yet gated)", endpoint,
              bytes.size());
  input.enqueue(std::move(bytes));
}

std::string utf8_lossy(std::span<const std::byte> bytes) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string text;
  text.reserve(bytes.size());
  std::size_t i = 0;
  auto at = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
  while (i < bytes.size()) {
    const unsigned char lead = at(i);
    if (lead < 0x80) {
      text.push_back(static_cast<char>(lead));
      ++i;
      continue;
    }
    std::size_t length = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;  // range of the byte after the lead
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    }
    // How much of a valid sequence is here: the longest valid prefix is replaced as one.
    std::size_t valid = length == 0 ? 0 : 1;
    while (valid > 0 && valid < length && i + valid < bytes.size()) {
      const unsigned char next = at(i + valid);
      const unsigned char lo = valid == 1 ? low : 0x80;
      const unsigned char hi = valid == 1 ? high : 0xBF;
      if (next < lo || next > hi) break;
      ++valid;
    }
    if (length != 0 && valid == length) {
      text.append(reinterpret_cast<const char*>(bytes.data() + i), length);
      i += length;
    } else {
      text.append(kReplacement);
      i += std::max<std::size_t>(valid, 1);
    }
  }
  return text;
}

}  // namespace vyr::broker
