// A seat's translator: a child program that turns injection jobs into key commands.
//
// The broker writes JSON lines to the child's standard input (`ToBinary`: "init" once,
// "event" per injection job, "input" when controller input arrived) and reads JSON lines
// from its standard output (`KeyCmd`: a named key, literal text, a pause, a commit). The
// child's standard error is ours. Running the program is the point, so it is started as
// given, but directly from its path with no arguments: no shell ever sees it.
//
// A translator that stops reading must not wedge its seat. Every write is bounded: an
// "event" by the time its injection has left, a notice not at all (one that cannot go at
// once, because the pipe is full or another line is being written, is dropped). A line
// that could not be written whole closes the translator's input at once, since a partial
// line would garble every line after it. The failure is kept and every later send reports
// it, whichever writer met it first: only an input closed on purpose takes lines silently.
//
// What the child writes back is bounded too: a line longer than `kMaxTranslatorLine` is
// reported and skipped, and its commands wait in a bounded queue, so a chattering child
// stalls itself rather than filling our memory. Each command carries where its line began
// in the child's output, and `TranslatorOutput` can tell how much the child had written at
// any moment, read or still in the pipe: so the injection worker can drop everything
// written before a job began, however much of it still waits behind the bounded queue.
//
// Locks: `stdin` (one whole line at a time) and `child` (the process, for shutdown). They
// are never held together, never with the injection floor, and never under the session
// table or an output log. Shutdown closes the input first and only then takes `child`, so
// a writer never waits behind the up to 500 ms a shutdown spends waiting for the child.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/channel.h"
#include "base/io_error.h"
#include "base/json.h"
#include "platform/piped_child.h"

namespace vyr::broker {

// ---- translator to broker ------------------------------------------------------------------

struct KeyCmd {
  struct Key {
    std::string key;
  };
  struct Text {
    std::string text;
  };
  struct Delay {
    std::uint64_t delay_ms = 0;
  };
  struct Commit {};
  std::variant<Key, Text, Delay, Commit> value;
};

// A key command as the reader passes it on, with the offset in the translator's output of
// its line's first byte.
struct KeyCmdAt {
  KeyCmd command;
  std::uint64_t line_start = 0;
};

// The description of a JSON value that fits no form of key command.
inline constexpr std::string_view kNoKeyCmdVariant =
    "data did not match any variant of untagged enum KeyCmd";

// One trimmed, non-empty line: the first form whose member is present with the right type,
// tried in the order key, text, delay_ms, commit; other members are ignored.
JsonResult<KeyCmd> parse_key_cmd(std::string_view line);

// The terminal bytes of a key name ("enter", "ctrl+c", "pgup", "x", ...); none for an
// unknown name.
std::optional<std::vector<std::byte>> key_bytes(std::string_view name);
// The control byte of what follows "ctrl+" or "c-" (already lower case).
std::optional<std::byte> ctrl_key_byte(std::string_view rest);

// ---- broker to translator ------------------------------------------------------------------

struct ToBinary {
  struct Init {
    std::string endpoint_id;
    std::string node;
  };
  struct Event {
    std::string envelope;
  };
  struct Input {};
  std::variant<Init, Event, Input> value;
};

// The message as one compact JSON object, "type" first, and its line end. Fails only for
// text that is not UTF-8.
Result<std::string> to_binary_line(const ToBinary& message);

// ---- the child -----------------------------------------------------------------------------

// Longest line read from a translator; a longer one is reported and skipped.
inline constexpr std::size_t kMaxTranslatorLine = 1024 * 1024;
// Commands read ahead of the injection worker before the reader stops reading.
inline constexpr std::size_t kKeyCmdQueueDepth = 4096;

// How long shutdown gives the child to leave by itself after its input closes, and how
// often it looks.
inline constexpr std::chrono::milliseconds kTranslatorExitWait{500};
inline constexpr std::chrono::milliseconds kTranslatorExitPoll{20};

// The read end of the child's output with the count of the bytes read off it. A read and
// its count move together under one lock, so `written_so_far` is exact when it is taken.
// Only the one reader thread reads.
class TranslatorOutput {
 public:
  explicit TranslatorOutput(platform::PipeReader pipe) : pipe_(std::move(pipe)) {}
  // Waits for bytes without the lock, then reads what is there; 0 at the end.
  Result<std::size_t> read(std::span<std::byte> buffer);
  // How many bytes the child has written by now: those read and those still in the pipe.
  // A line that begins before this offset was begun before this call.
  std::uint64_t written_so_far();
  // Closes the pipe once nobody reads it, so the child's next write fails rather than
  // waiting for room.
  void close();

 private:
  // Guards `pipe_` and `read_`, so a read and its count move together. A leaf, and never
  // held while waiting for the child to write.
  std::mutex mutex_;
  platform::PipeReader pipe_;
  std::uint64_t read_ = 0;
};

class Translator {
 public:
  // Starts the program with pipes for its standard input and output, and the thread that
  // reads its output into `commands`.
  static Result<std::shared_ptr<Translator>> spawn(const std::string& program,
                                                   Sender<KeyCmdAt> commands);

  Translator(platform::PipedChild child, std::shared_ptr<TranslatorOutput> output);
  Translator(const Translator&) = delete;
  Translator& operator=(const Translator&) = delete;
  // Shuts the child down.
  ~Translator();

  // Writes one message as a whole line, waiting for the child no later than `deadline`
  // (none: as long as it takes). A write that fails or runs out of time closes the input,
  // and from then on every send fails with that error; after `close_stdin` a send succeeds
  // without writing.
  Status send(const ToBinary& message, std::optional<platform::SteadyTime> deadline);
  // Writes a short message only if that can be done at once; false when it was dropped.
  bool send_now(const ToBinary& message);

  // The child sees the end of its input.
  void close_stdin();
  // Closes the input, gives the child `kTranslatorExitWait` to end, then kills it. Safe to
  // run any number of times, from any thread.
  void shutdown();

  // The child's process id; none once it has been reaped.
  std::optional<std::uint32_t> pid();
  // How many bytes the child has written to its output by now.
  std::uint64_t output_written_so_far() { return output_->written_so_far(); }

 private:
  Status write_line_locked(std::string_view line, std::optional<platform::SteadyTime> deadline);
  void close_failed_stdin_locked(const IoError& failure);

  // Guards `stdin_` and `stdin_failure_` for one whole line: a leaf (the rule atop this file).
  std::mutex stdin_mutex_;
  platform::PipeWriter stdin_;  // closed once the input is closed
  // Why the input was closed when a write failed; none while it is open or when it was
  // closed on purpose.
  std::optional<IoError> stdin_failure_;
  // Guards `child_`, the whole of a shutdown included: a leaf (the rule atop this file).
  std::mutex child_mutex_;
  platform::ChildProcess child_;              // reaped once the child has ended
  std::shared_ptr<TranslatorOutput> output_;  // shared with the reader thread
};

// The reader thread's body: reads lines from the child's output until it ends, sending
// each key command on, reporting lines that are none.
void translator_stdout_reader(TranslatorOutput& output, Sender<KeyCmdAt> commands);

}  // namespace vyr::broker
