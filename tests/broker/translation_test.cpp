/*
 * Checks the path between the broker and a translator from its pure steps up to a live process.
 * The first tests cover key names becoming terminal bytes, one line of JSON becoming a command,
 * and a message becoming one line. The next group runs the reader over what real shell commands
 * print, through read_back, and compares the commands it queued, where their lines began and what
 * it wrote to standard error. The last group starts test translators and follows them through
 * sends, answers and shutdown, where a pid has to be fetched before shutdown because it is gone
 * afterwards.
 */
#include "broker/translation.h"

#include <array>
#include <csignal>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vyr::broker {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::vector<std::byte> hex(std::initializer_list<int> values) {
  std::vector<std::byte> bytes;
  for (int v : values) bytes.push_back(static_cast<std::byte>(v));
  return bytes;
}

// Names match whatever their case and with outer spaces ignored, while a lone character keeps its
// case. Control keys keep the low five bits of the character: C is 0x43, and 0x43 & 0x1F gives
// 0x03; "?" is the exception and gives 0x7F. A "c" or "-" alone is a plain character, but "c-" is
// a control prefix with nothing after it and gives no bytes. The two bytes C3 A9 are one UTF-8
// character, so they pass where "ab" does not.
TEST(KeyBytes, NamesBecomeTerminalBytes) {
  struct Case {
    std::string name;
    std::optional<std::vector<std::byte>> bytes;
  };
  const std::vector<Case> cases = {
      {"Enter", hex({0x0D})},
      {"  ENTER  ", hex({0x0D})},
      {"return", hex({0x0D})},
      {"cr", hex({0x0D})},
      {"newline", hex({0x0A})},
      {"LF", hex({0x0A})},
      {"tab", hex({0x09})},
      {"esc", hex({0x1B})},
      {"Escape", hex({0x1B})},
      {"backspace", hex({0x7F})},
      {"bs", hex({0x7F})},
      {"space", hex({0x20})},
      {"up", hex({0x1B, 0x5B, 0x41})},
      {"down", hex({0x1B, 0x5B, 0x42})},
      {"right", hex({0x1B, 0x5B, 0x43})},
      {"left", hex({0x1B, 0x5B, 0x44})},
      {"home", hex({0x1B, 0x5B, 0x48})},
      {"end", hex({0x1B, 0x5B, 0x46})},
      {"PageUp", hex({0x1B, 0x5B, 0x35, 0x7E})},
      {"pgup", hex({0x1B, 0x5B, 0x35, 0x7E})},
      {"pagedown", hex({0x1B, 0x5B, 0x36, 0x7E})},
      {"pgdn", hex({0x1B, 0x5B, 0x36, 0x7E})},
      {"delete", hex({0x1B, 0x5B, 0x33, 0x7E})},
      {"del", hex({0x1B, 0x5B, 0x33, 0x7E})},
      {"insert", hex({0x1B, 0x5B, 0x32, 0x7E})},
      {"ins", hex({0x1B, 0x5B, 0x32, 0x7E})},
      // control keys
      {"C-C", hex({0x03})},
      {"ctrl+c", hex({0x03})},
      {"Ctrl+A", hex({0x01})},
      {"ctrl+z", hex({0x1A})},
      {"ctrl+space", hex({0x00})},
      {"ctrl+@", hex({0x00})},
      {"ctrl+[", hex({0x1B})},
      {"ctrl+\\", hex({0x1C})},
      {"ctrl+]", hex({0x1D})},
      {"c-^", hex({0x1E})},
      {"c-_", hex({0x1F})},
      {"c-?", hex({0x7F})},
      // a single character stands for itself, case kept
      {"A", hex({0x41})},
      {"a", hex({0x61})},
      {" x ", hex({0x78})},
      {"c", hex({0x63})},
      {"-", hex({0x2D})},
      {"\xC3\xA9", hex({0xC3, 0xA9})},
      // nothing
      {"ctrl+", std::nullopt},
      {"ctrl+ab", std::nullopt},
      {"ctrl+1", std::nullopt},
      {"c-", std::nullopt},
      {"f13", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"ab", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(key_bytes(c.name), c.bytes) << '"' << c.name << '"';
}

// The forms are tried in the order key, text, delay_ms, commit, and a field of the wrong type
// makes its form fail without ending the search: a key of 5 is passed over and the text "y" wins.
// A delay has to be a whole number from 0 to the largest 64-bit value, so -5 and 1.5 fit no form.
// A commit needs a boolean, but its value does not matter: false commits too.
TEST(KeyCmdParse, TheFirstFittingFormWins) {
  struct Case {
    std::string line;
    std::optional<KeyCmd> command;  // none: not a key command
  };
  const std::vector<Case> cases = {
      {R"({"key":"enter"})", KeyCmd{KeyCmd::Key{"enter"}}},
      {R"({"key":"tab","text":"x"})", KeyCmd{KeyCmd::Key{"tab"}}},
      {R"({"text":"ls"})", KeyCmd{KeyCmd::Text{"ls"}}},
      {R"({"text":"x","commit":true})", KeyCmd{KeyCmd::Text{"x"}}},
      {R"({"key":5,"text":"y"})", KeyCmd{KeyCmd::Text{"y"}}},
      {R"({"delay_ms":250})", KeyCmd{KeyCmd::Delay{250}}},
      {R"({"delay_ms":18446744073709551615})", KeyCmd{KeyCmd::Delay{UINT64_MAX}}},
      {R"({"commit":true})", KeyCmd{KeyCmd::Commit{}}},
      {R"({"commit":false})", KeyCmd{KeyCmd::Commit{}}},
      {R"({"other":1,"commit":true})", KeyCmd{KeyCmd::Commit{}}},
      {R"({"delay_ms":-5})", std::nullopt},
      {R"({"delay_ms":1.5})", std::nullopt},
      {R"({"commit":"yes"})", std::nullopt},
      {R"({"other":1})", std::nullopt},
      {R"(["enter"])", std::nullopt},
      {R"("enter")", std::nullopt},
      {"5", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto parsed = parse_key_cmd(c.line);
    if (!c.command) {
      ASSERT_FALSE(parsed);
      EXPECT_EQ(parsed.error().message, kNoKeyCmdVariant);
      continue;
    }
    ASSERT_TRUE(parsed) << parsed.error().message;
    // The kinds must agree before the fields are compared, because std::get throws when the
    // variant holds another kind. A commit has no field, so for it this check is the whole
    // comparison.
    ASSERT_EQ(parsed->value.index(), c.command->value.index());
    if (auto* key = std::get_if<KeyCmd::Key>(&parsed->value)) {
      EXPECT_EQ(key->key, std::get<KeyCmd::Key>(c.command->value).key);
    } else if (auto* text = std::get_if<KeyCmd::Text>(&parsed->value)) {
      EXPECT_EQ(text->text, std::get<KeyCmd::Text>(c.command->value).text);
    } else if (auto* delay = std::get_if<KeyCmd::Delay>(&parsed->value)) {
      EXPECT_EQ(delay->delay_ms, std::get<KeyCmd::Delay>(c.command->value).delay_ms);
    }
  }
}

// Broken JSON and valid JSON of no known form are told apart by their message.
TEST(KeyCmdParse, TextThatIsNoJsonGivesTheReadersOwnDescription) {
  auto parsed = parse_key_cmd("{bad");
  ASSERT_FALSE(parsed);
  EXPECT_NE(parsed.error().message, kNoKeyCmdVariant);
  EXPECT_FALSE(parsed.error().message.empty());
}

// One message has to stay one line, since the other side reads line by line: the line end inside
// the "echo" envelope is written as an escape, and only the closing one is real.
TEST(ToBinaryLine, CompactObjectsTypeFirstWithALineEnd) {
  struct Case {
    ToBinary message;
    std::string line;
  };
  const std::vector<Case> cases = {
      {ToBinary{ToBinary::Init{"seat-1", "host"}},
       R"({"type":"init","endpoint_id":"seat-1","node":"host"})"
       "\n"},
      {ToBinary{ToBinary::Init{"", ""}}, R"({"type":"init","endpoint_id":"","node":""})"
                                         "\n"},
      {ToBinary{ToBinary::Event{"echo \"hi\"\n"}}, R"({"type":"event","envelope":"echo \"hi\"\n"})"
                                                   "\n"},
      {ToBinary{ToBinary::Input{}}, R"({"type":"input"})"
                                    "\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(to_binary_line(c.message).value(), c.line);
  // The byte 0xFF cannot occur in UTF-8, so no JSON line can carry it, and the result is an error
  // instead of an exception.
  EXPECT_FALSE(to_binary_line(ToBinary{ToBinary::Event{"\xff"}}));
}

// ---- reading a real child's output ---------------------------------------------------------

// Runs the reader over what `sh -c script` prints, and collects the commands it sends on.
struct ReadBack {
  std::vector<KeyCmd> commands;
  // For the command at the same index, the offset in the child's whole output at which its line
  // began.
  std::vector<std::uint64_t> line_starts;
  std::string errors;
};
// The reader runs on this thread until the output ends, and only then is the queue emptied.
// Nothing receives in the meantime, so a script should print no more commands than the queue has
// places.
ReadBack read_back(const std::string& script) {
  auto child = platform::spawn_piped("sh", {"-c", script});
  EXPECT_TRUE(child) << child.error().text();
  auto [sender, receiver] = bounded_channel<KeyCmdAt>(kKeyCmdQueueDepth);
  ::testing::internal::CaptureStderr();
  TranslatorOutput output(std::move(child->output));
  translator_stdout_reader(output, std::move(sender));
  ReadBack result;
  result.errors = ::testing::internal::GetCapturedStderr();
  while (auto read = receiver.try_recv()) {
    result.commands.push_back(std::move(read->command));
    result.line_starts.push_back(read->line_start);
  }
  (void)child->process.wait();
  return result;
}

// Turns commands into words such as "delay 7", so that a whole sequence is compared, and printed
// on failure, as one list.
std::vector<std::string> describe(const std::vector<KeyCmd>& commands) {
  std::vector<std::string> names;
  for (const auto& command : commands) {
    std::visit(
        [&](const auto& c) {
          using T = std::decay_t<decltype(c)>;
          // The branches need if constexpr: the lambda is compiled once for each kind, and c.key
          // would not compile for a kind without that field.
          if constexpr (std::is_same_v<T, KeyCmd::Key>) names.push_back("key " + c.key);
          if constexpr (std::is_same_v<T, KeyCmd::Text>) names.push_back("text " + c.text);
          if constexpr (std::is_same_v<T, KeyCmd::Delay>) {
            names.push_back("delay " + std::to_string(c.delay_ms));
          }
          if constexpr (std::is_same_v<T, KeyCmd::Commit>) names.push_back("commit");
        },
        command.value);
  }
  return names;
}

// A bad line costs only itself: after the delay of -5 and the text that is no JSON, the delay of 7
// still arrives. Carriage returns, blank lines and outer spaces are tolerated, and the last
// command counts although no line end follows it.
TEST(TranslatorReader, ReadsCommandsLineByLineAndReportsTheRest) {
  auto read = read_back(
      R"(printf '%s\r\n  \n' '{"key":"enter"}'; printf '   %s  \n' '{"text":"ls"}';)"
      R"( printf '%s\n' '{"delay_ms":-5}' 'not json' '{"delay_ms":7}'; printf '{"commit":true}')");
  EXPECT_EQ(describe(read.commands),
            (std::vector<std::string>{"key enter", "text ls", "delay 7", "commit"}));
  EXPECT_NE(read.errors.find("TRANSLATION_BIN_BAD_LINE: data did not match any variant of "
                             "untagged enum KeyCmd: {\"delay_ms\":-5}\n"),
            std::string::npos)
      << read.errors;
  EXPECT_NE(read.errors.find(": not json\n"), std::string::npos) << read.errors;
}

TEST(TranslatorReader, EachCommandCarriesWhereItsLineBegan) {
  // Lines of 13, 2, 1 and 16 bytes before the last one, which has no line end.
  auto read = read_back(R"(printf '{"text":"a"}\n\r\n\n  {"key":"tab"}\n{"commit":true}')");
  EXPECT_EQ(describe(read.commands), (std::vector<std::string>{"text a", "key tab", "commit"}));
  // Blank lines count towards the offset: 13 + 2 + 1 = 16, then 16 + 16 = 32. The two spaces
  // before the tab command belong to its line, so it starts at 16 and not at 18.
  EXPECT_EQ(read.line_starts, (std::vector<std::uint64_t>{0, 16, 32}));
}

TEST(TranslatorReader, OutputCountsWhatTheChildWroteWhetherReadOrNot) {
  auto child = platform::spawn_piped("printf", {"%s", "{\"text\":\"a\"}\n{\"text\":\"b\"}\n"});
  ASSERT_TRUE(child) << child.error().text();
  // The child has to be finished before counting, or some of its bytes might not be in the pipe
  // yet.
  ASSERT_EQ(child->process.wait().value_or(-1), 0);
  TranslatorOutput output(std::move(child->output));
  EXPECT_EQ(output.written_so_far(), 26u);
  std::array<std::byte, 5> some;
  ASSERT_EQ(output.read(some).value_or(0), 5u);
  // Each line is 13 bytes, 26 in all. With 5 read and 21 still in the pipe, the total must not
  // change.
  EXPECT_EQ(output.written_so_far(), 26u);
}

// The octal escape 377 is the byte 0xFF. Unlike a line of bad JSON it stops the reader for good,
// so the valid "b" line behind it never becomes a command.
TEST(TranslatorReader, OutputThatIsNotUtf8EndsTheReader) {
  auto read = read_back(R"(printf '{"text":"a"}\n\377\n{"text":"b"}\n')");
  EXPECT_EQ(describe(read.commands), (std::vector<std::string>{"text a"}));
}

// The 1,100,000 letters are followed by a line end, and reading has to pick up again exactly
// behind it for "after" to be recognised.
TEST(TranslatorReader, AnOverlongLineIsReportedAndSkipped) {
  auto read = read_back(R"(head -c 1100000 /dev/zero | tr '\0' x; printf '\n{"text":"after"}\n')");
  EXPECT_EQ(describe(read.commands), (std::vector<std::string>{"text after"}));
  EXPECT_NE(read.errors.find("TRANSLATION_BIN_BAD_LINE: line longer than"), std::string::npos);
}

// ---- the translator process ------------------------------------------------------------

bool process_gone(std::uint32_t pid) {
  // Signal 0 delivers nothing and only asks whether the process exists. An exited child that
  // nobody has waited for still exists, so true here also shows that shutdown collected it.
  return ::kill(static_cast<pid_t>(pid), 0) != 0;
}

TEST(TranslatorProcess, AProgramThatCannotStartIsAnError) {
  auto [sender, receiver] = bounded_channel<KeyCmdAt>(4);
  EXPECT_FALSE(Translator::spawn("/nonexistent/vyr-translator", std::move(sender)));
}

// The typist ignores the init message and answers one event with three commands, which is why the
// loop stops at three. Each receive has its own time limit, so a silent child fails the test and
// does not hang it.
TEST(TranslatorProcess, JobsGoOutAsLinesAndCommandsComeBack) {
  auto [sender, receiver] = bounded_channel<KeyCmdAt>(kKeyCmdQueueDepth);
  auto translator = Translator::spawn(VYR_TEST_TRANSLATOR_TYPIST, std::move(sender));
  ASSERT_TRUE(translator) << translator.error().text();
  ASSERT_TRUE((*translator)->send(ToBinary{ToBinary::Init{"seat", "host"}}, std::nullopt));
  ASSERT_TRUE((*translator)->send(ToBinary{ToBinary::Event{"hello"}}, Clock::now() + 10s));
  std::vector<KeyCmd> got;
  while (got.size() < 3) {
    auto command = receiver.recv_timeout(20s);
    ASSERT_TRUE(command);
    got.push_back(std::move(command->command));
  }
  EXPECT_EQ(describe(got), (std::vector<std::string>{"text hello", "key enter", "commit"}));
}

// The mute translator reads until its input ends and then returns, so closing the input is enough
// to make it leave.
TEST(TranslatorProcess, ShutdownLetsAChildThatSeesItsInputEndLeaveByItself) {
  auto [sender, receiver] = bounded_channel<KeyCmdAt>(4);
  auto translator = Translator::spawn(VYR_TEST_TRANSLATOR_MUTE, std::move(sender));
  ASSERT_TRUE(translator);
  auto pid = (*translator)->pid();
  ASSERT_TRUE(pid);
  (*translator)->shutdown();
  EXPECT_EQ((*translator)->pid(), std::nullopt);
  EXPECT_TRUE(process_gone(*pid));
  (*translator)->shutdown();  // again: nothing left to do
  // After an ordinary shutdown a send counts as a success, whereas after a timed-out write, as in
  // the next test, it returns the error.
  EXPECT_TRUE((*translator)->send(ToBinary{ToBinary::Input{}}, std::nullopt));  // not written
}

// The deaf translator only sleeps, so its pipe fills up and stays full, and it never notices that
// its input was closed.
TEST(TranslatorProcess, AChildThatStopsReadingNeverHoldsAWriterAndIsKilledAtShutdown) {
  auto [sender, receiver] = bounded_channel<KeyCmdAt>(4);
  auto translator = Translator::spawn(VYR_TEST_TRANSLATOR_DEAF, std::move(sender));
  ASSERT_TRUE(translator);
  auto& deaf = **translator;
  // Notices are dropped once the pipe is full, without waiting.
  int sent = 0;
  while (deaf.send_now(ToBinary{ToBinary::Input{}})) ++sent;
  EXPECT_GT(sent, 0);
  // A bounded write gives up at its deadline.
  auto start = Clock::now();
  auto written = deaf.send(ToBinary{ToBinary::Event{"job"}}, start + 200ms);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().kind, ErrorKind::TimedOut);
  EXPECT_GE(Clock::now() - start, 200ms);
  // The input is closed now, and every later send reports why.
  auto later = deaf.send(ToBinary{ToBinary::Input{}}, std::nullopt);
  ASSERT_FALSE(later);
  // This send had no deadline, so trying the full pipe again could wait for ever; it returns the
  // first failure's kind instead.
  EXPECT_EQ(later.error().kind, ErrorKind::TimedOut);
  EXPECT_FALSE(deaf.send_now(ToBinary{ToBinary::Input{}}));

  auto pid = deaf.pid();
  ASSERT_TRUE(pid);
  start = Clock::now();
  deaf.shutdown();
  // The child ignores the closed input, so shutdown has to sit out the full grace period before it
  // kills.
  EXPECT_GE(Clock::now() - start, kTranslatorExitWait);
  EXPECT_EQ(deaf.pid(), std::nullopt);
  EXPECT_TRUE(process_gone(*pid));
}

}  // namespace
}  // namespace vyr::broker
