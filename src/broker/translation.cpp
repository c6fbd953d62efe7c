/*
 * Turns messages into JSON lines for a child process, parses the lines it prints into key
 * commands, and maps key names to terminal bytes. `Translator::spawn` starts the child and a
 * reader thread, which gathers bytes into lines, parses them and sends the commands on with their
 * offsets. That thread shares only the `TranslatorOutput`, so the `Translator` can be destroyed
 * while it still runs. In the other direction `send` and `send_now` encode before taking the stdin
 * lock and then write under it. The key name functions are pure and touch none of this state.
 */
#include "broker/translation.h"

#include <algorithm>
#include <array>
#include <stdexcept>
#include <thread>
#include <utility>

#include "base/text.h"
#include "base/thread.h"
#include "base/unicode.h"
#include "broker/send.h"

namespace vyr::broker {

namespace {

// The reader parses one line of JSON at a time; nesting is limited by the parser.
constexpr std::size_t kReaderStack = 128 * 1024;
// The buffer lives on the reader thread's stack, so it has to stay well below `kReaderStack`.
constexpr std::size_t kReadBuffer = 8192;

// Unused name slots stay empty, so a lookup with an empty name has to be refused separately.
struct NamedKey {
  std::array<std::string_view, 3> names;
  std::string_view bytes;
};

// Compared in this order; the first name that matches wins.
constexpr NamedKey kNamedKeys[] = {
    {{"enter", "return", "cr"}, "\x0d"},
    {{"newline", "lf"}, "\x0a"},
    {{"tab"}, "\x09"},
    {{"esc", "escape"}, "\x1b"},
    {{"backspace", "bs"}, "\x7f"},
    {{"space"}, " "},
    {{"up"}, "\x1b[A"},
    {{"down"}, "\x1b[B"},
    {{"right"}, "\x1b[C"},
    {{"left"}, "\x1b[D"},
    {{"home"}, "\x1b[H"},
    {{"end"}, "\x1b[F"},
    {{"pageup", "pgup"}, "\x1b[5~"},
    {{"pagedown", "pgdn"}, "\x1b[6~"},
    {{"delete", "del"}, "\x1b[3~"},
    {{"insert", "ins"}, "\x1b[2~"},
};

std::vector<std::byte> bytes_of(std::string_view text) {
  auto span = std::as_bytes(std::span(text));
  return {span.begin(), span.end()};
}

// Whether valid UTF-8 `text` is exactly one character.
bool one_character(std::string_view text) {
  // The lead byte alone gives the length, which holds only because the text is known to be valid.
  // For "é" (C3 A9) the lead is below 0xE0, so 2 bytes are expected and 2 are there; "ab" expects
  // 1 and fails.
  if (text.empty()) return false;
  auto lead = static_cast<unsigned char>(text[0]);
  std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
  return text.size() == length;
}

}  // namespace

// ---- key commands --------------------------------------------------------------------------

JsonResult<KeyCmd> parse_key_cmd(std::string_view line) {
  auto value = parse_json(line);
  if (!value) return std::unexpected(value.error());
  auto no_variant = [] { return json_fail(std::string(kNoKeyCmdVariant)); };
  if (!value->is_object()) return no_variant();
  // A member of the wrong type counts as absent and the next form is tried: {"key":5,"text":"a"}
  // gives the text "a".
  if (auto it = value->find("key"); it != value->end() && it->is_string()) {
    return KeyCmd{KeyCmd::Key{it->get<std::string>()}};
  }
  if (auto it = value->find("text"); it != value->end() && it->is_string()) {
    return KeyCmd{KeyCmd::Text{it->get<std::string>()}};
  }
  // A negative or fractional number does not match, so the conversion to an unsigned delay cannot
  // wrap or truncate.
  if (auto it = value->find("delay_ms"); it != value->end() && it->is_number_unsigned()) {
    return KeyCmd{KeyCmd::Delay{it->get<std::uint64_t>()}};
  }
  if (auto it = value->find("commit"); it != value->end() && it->is_boolean()) {
    return KeyCmd{KeyCmd::Commit{}};
  }
  return no_variant();
}

std::optional<std::byte> ctrl_key_byte(std::string_view rest) {
  if (rest == "space") return std::byte{0x00};
  if (rest.size() != 1) return std::nullopt;
  const char c = rest[0];
  // Keeps the low five bits: 'c' is 0x63, which gives 0x03. Upper case is not matched here, so the
  // caller lowers the name first.
  if (c >= 'a' && c <= 'z') return static_cast<std::byte>(c & 0x1F);
  switch (c) {
    case '@':
      return std::byte{0x00};
    case '[':
      return std::byte{0x1B};
    case '\\':
      return std::byte{0x1C};
    case ']':
      return std::byte{0x1D};
    case '^':
      return std::byte{0x1E};
    case '_':
      return std::byte{0x1F};
    case '?':
      return std::byte{0x7F};
    default:
      return std::nullopt;
  }
}

std::optional<std::vector<std::byte>> key_bytes(std::string_view name) {
  const std::string_view trimmed = trim_unicode(name);
  const std::string lower = ascii_lower(trimmed);
  for (const auto& key : kNamedKeys) {
    // Without the check for an empty name, "" would match the unused slots of the first entry and
    // give a carriage return.
    if (std::ranges::find(key.names, std::string_view(lower)) != key.names.end() &&
        !lower.empty()) {
      return bytes_of(key.bytes);
    }
  }
  // A name with one of these prefixes is settled here: an unknown rest gives none instead of
  // falling through to the single character case. A bare "c" lacks the dash and is still typed as
  // itself.
  for (std::string_view prefix : {std::string_view("ctrl+"), std::string_view("c-")}) {
    if (lower.starts_with(prefix)) {
      auto byte = ctrl_key_byte(std::string_view(lower).substr(prefix.size()));
      if (!byte) return std::nullopt;
      return std::vector<std::byte>{*byte};
    }
  }
  // Uses the trimmed name, not the lowered one, so "A" gives 0x41 and not 0x61.
  if (is_valid_utf8(trimmed) && one_character(trimmed)) return bytes_of(trimmed);
  return std::nullopt;
}

// ---- messages to the translator ------------------------------------------------------------

Result<std::string> to_binary_line(const ToBinary& message) {
  Json object = Json::object();
  std::visit(
      [&](const auto& variant) {
        using T = std::decay_t<decltype(variant)>;
        if constexpr (std::is_same_v<T, ToBinary::Init>) {
          object["type"] = "init";
          object["endpoint_id"] = variant.endpoint_id;
          object["node"] = variant.node;
        } else if constexpr (std::is_same_v<T, ToBinary::Event>) {
          object["type"] = "event";
          object["envelope"] = variant.envelope;
        } else {
          object["type"] = "input";
        }
      },
      message.value);
  try {
    std::string line = object.dump();
    // Line ends inside strings are escaped by `dump`, so this is the only raw one and the message
    // stays one line.
    line.push_back('\n');
    return line;
  } catch (const Json::exception& error) {
    return fail(ErrorKind::InvalidData, error.what());
  }
}

// ---- the child -----------------------------------------------------------------------------

Result<std::shared_ptr<Translator>> Translator::spawn(const std::string& program,
                                                      Sender<KeyCmdAt> commands) {
  auto child = platform::spawn_piped(program, {});
  if (!child) return std::unexpected(child.error());
  // The read end leaves `child` before the rest is moved into the `Translator`; the reader thread
  // and `written_so_far` then share this one object and its count.
  auto output = std::make_shared<TranslatorOutput>(std::move(child->output));
  auto translator = std::make_shared<Translator>(std::move(*child), output);
  auto started = start_thread(
      "vyr-translator-out",
      [output = std::move(output), commands = std::move(commands)] {
        translator_stdout_reader(*output, commands);
        // Also reached when the reader stops early, on a line that is not UTF-8 or a command
        // nobody can receive any more.
        output->close();
      },
      kReaderStack);
  if (!started)
    return std::unexpected(started.error());  // the child is shut down with `translator`
  return translator;
}

Translator::Translator(platform::PipedChild child, std::shared_ptr<TranslatorOutput> output)
    : stdin_(std::move(child.input)),
      child_(std::move(child.process)),
      output_(std::move(output)) {}

Translator::~Translator() {
  shutdown();
}

// The caller holds `stdin_mutex_`.
Status Translator::write_line_locked(std::string_view line,
                                     std::optional<platform::SteadyTime> deadline) {
  if (!stdin_.is_open()) {
    if (stdin_failure_) return std::unexpected(*stdin_failure_);
    return {};
  }
  auto written = stdin_.write_all(line, deadline);
  if (!written) close_failed_stdin_locked(written.error());
  return written;
}

// Both callers get here only after finding the input open, so the first failure is the one kept.
void Translator::close_failed_stdin_locked(const IoError& failure) {
  stdin_.close();  // part of a line may be out: nothing after it would parse
  stdin_failure_ = failure;
}

Status Translator::send(const ToBinary& message, std::optional<platform::SteadyTime> deadline) {
  auto line = to_binary_line(message);
  // A message that cannot be encoded fails alone: nothing was written, so the input stays open.
  if (!line) return std::unexpected(line.error());
  std::lock_guard held(stdin_mutex_);
  return write_line_locked(*line, deadline);
}

bool Translator::send_now(const ToBinary& message) {
  auto line = to_binary_line(message);
  if (!line) return false;
  // Another writer may hold the lock until its own deadline, so this one does not queue behind it.
  std::unique_lock held(stdin_mutex_, std::try_to_lock);
  if (!held.owns_lock()) return false;
  if (!stdin_.is_open()) return false;
  // With the deadline already here, a line no longer than what a pipe takes in one piece
  // goes whole or not at all, so a dropped notice leaves the input intact.
  auto written = stdin_.write_all(*line, std::chrono::steady_clock::now());
  // Only a timeout on a line short enough to be atomic leaves the input open. A longer line may be
  // partly out.
  if (!written && (written.error().kind != ErrorKind::TimedOut ||
                   line->size() > platform::PipeWriter::kAtomicWrite)) {
    close_failed_stdin_locked(written.error());
  }
  return written.has_value();
}

void Translator::close_stdin() {
  std::lock_guard held(stdin_mutex_);
  stdin_.close();
}

void Translator::shutdown() {
  // Waits for a line being written to finish or fail before the input closes.
  close_stdin();
  std::lock_guard held(child_mutex_);
  if (child_.reaped()) return;
  // With exact sleeps the child is looked at after 0, 20, 40 and so on up to 500 ms. A failed look
  // skips the remaining wait and goes to the kill; the final `wait` then reaps the child.
  const auto deadline = std::chrono::steady_clock::now() + kTranslatorExitWait;
  for (;;) {
    auto exited = child_.try_wait();
    if (!exited) break;
    if (exited->has_value()) return;
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(kTranslatorExitPoll);
  }
  (void)child_.kill();
  (void)child_.wait();
}

std::optional<std::uint32_t> Translator::pid() {
  std::lock_guard held(child_mutex_);
  // Once reaped, the system may give the same id to another process.
  if (child_.reaped()) return std::nullopt;
  return child_.pid();
}

// ---- reading the translator ------------------------------------------------------------

Result<std::size_t> TranslatorOutput::read(std::span<std::byte> buffer) {
  // Waiting happens outside the lock, so `written_so_far` never waits for the child; with
  // bytes (or the end) waiting, the read under the lock returns at once.
  if (auto ready = pipe_.wait_readable(); !ready) return std::unexpected(ready.error());
  // No other thread takes bytes from the pipe, so what the wait saw is still there.
  std::lock_guard held(mutex_);
  auto n = pipe_.read(buffer);
  if (n) read_ += *n;
  return n;
}

std::uint64_t TranslatorOutput::written_so_far() {
  // With 300 bytes read and 50 still in the pipe this gives 350. The lock keeps a read from moving
  // bytes between the two numbers halfway through.
  std::lock_guard held(mutex_);
  // Without the pipe's count, what was read is the best lower bound.
  return read_ + pipe_.available().value_or(0);
}

void TranslatorOutput::close() {
  std::lock_guard held(mutex_);
  pipe_.close();
}

namespace {

constexpr std::size_t kShownLineLimit = 256;

// Handles one line; false when the reader should end.
bool handle_translator_line(std::string_view line, std::uint64_t line_start,
                            Sender<KeyCmdAt>& commands) {
  if (line.ends_with('\r')) line.remove_suffix(1);
  // Bad UTF-8 ends the reader for good, while a line that merely fails to parse is reported and
  // passed over.
  if (!is_valid_utf8(line)) return false;
  const std::string_view trimmed = trim_unicode(line);
  if (trimmed.empty()) return true;
  auto command = parse_key_cmd(trimmed);
  if (!command) {
    stderr_line("TRANSLATION_BIN_BAD_LINE: {}: {}", command.error().message, trimmed);
    return true;
  }
  return commands.send(KeyCmdAt{std::move(*command), line_start}).has_value();
}

}  // namespace

void translator_stdout_reader(TranslatorOutput& output, Sender<KeyCmdAt> commands) {
  std::string line;
  bool overlong = false;         // inside a line already reported as too long: skip to its end
  std::uint64_t offset = 0;      // in the output, of the first byte still in `chunk`
  std::uint64_t line_start = 0;  // in the output, of the first byte of `line`
  std::array<std::byte, kReadBuffer> buffer;
  for (;;) {
    auto n = output.read(buffer);
    // A read error is treated like the end of the output.
    if (!n || *n == 0) break;
    std::string_view chunk(reinterpret_cast<const char*>(buffer.data()), *n);
    while (!chunk.empty()) {
      auto end = chunk.find('\n');
      std::string_view piece = chunk.substr(0, end);
      const std::size_t taken = end == std::string_view::npos ? chunk.size() : end + 1;
      chunk.remove_prefix(taken);
      // Skipped bytes count too, so lines after an overlong one still get true offsets. If
      // "ab\ncd" arrives at offset 100, "ab" takes 3 bytes and "cd" begins at 103.
      offset += taken;
      if (!overlong) {
        // Checked before appending, so `line` never grows past the limit however long the child
        // goes without a line end.
        if (line.size() + piece.size() > kMaxTranslatorLine) {
          stderr_line("TRANSLATION_BIN_BAD_LINE: line longer than {} bytes: {}", kMaxTranslatorLine,
                      std::string_view(line).substr(0, kShownLineLimit));
          overlong = true;
          line.clear();
        } else {
          line.append(piece);
        }
      }
      // The unfinished piece stays in `line`, and `line_start` with it, until a later read brings
      // its end.
      if (end == std::string_view::npos) break;
      if (!overlong && !handle_translator_line(line, line_start, commands)) return;
      overlong = false;
      line.clear();
      line_start = offset;
    }
  }
  // The last line may lack its line end.
  if (!overlong && !line.empty()) (void)handle_translator_line(line, line_start, commands);
}

}  // namespace vyr::broker
