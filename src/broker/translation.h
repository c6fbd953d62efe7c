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
// stalls itself rather than filling our memory.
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

class Translator {
 public:
  // Starts the program with pipes for its standard input and output, and the thread that
  // reads its output into `commands`.
  static Result<std::shared_ptr<Translator>> spawn(const std::string& program,
                                                   Sender<KeyCmd> commands);

  Translator(platform::PipedChild child);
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

 private:
  Status write_line_locked(std::string_view line, std::optional<platform::SteadyTime> deadline);
  void close_failed_stdin_locked(const IoError& failure);

  std::mutex stdin_mutex_;
  platform::PipeWriter stdin_;  // closed once the input is closed
  // Why the input was closed when a write failed; none while it is open or when it was
  // closed on purpose.
  std::optional<IoError> stdin_failure_;
  std::mutex child_mutex_;
  platform::ChildProcess child_;  // reaped once the child has ended
};

// The reader thread's body: reads lines from the child's output until it ends, sending
// each key command on, reporting lines that are none.
void translator_stdout_reader(platform::PipeReader output, Sender<KeyCmd> commands);

}  // namespace vyr::broker
