// Seats under a real pseudo console, with a real child (tests/platform/win32/child_helper.cpp).
//
// A pseudo console renders what the child writes: it moves the cursor with escape
// sequences and may draw a blank stretch as a cursor-forward. `rendered` turns that back
// into plain text (cursor-forward into blanks, every other sequence dropped), which the
// tests compare.
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "base/win32/wide.h"
#include "platform/process_env.h"
#include "support/child_helper.h"
#include "support/scratch_dir.h"
#include "support/wine.h"
#include "term/pty.h"
#include "term/reader.h"
#include "term/term_fixture.h"

namespace vyr::term {
namespace {

using testing::Collected;
using testing::CollectingSink;
using vyr::testing::ScratchDir;

// Walks the bytes once and skips whole escape sequences. A control sequence or title cut off at
// the end of `raw` stops the walk, so its half-arrived bytes never show up as text. `shows`
// renders the full output again on each try, by which time the rest may have come.
std::string rendered(std::string_view raw) {
  std::string out;
  for (std::size_t i = 0; i < raw.size();) {
    const char c = raw[i];
    if (c == '\x1b' && i + 1 < raw.size() && raw[i + 1] == '[') {
      // A control sequence ends at its first byte from '@' to '~'; what stands before that byte is
      // its parameters.
      std::size_t end = i + 2;
      while (end < raw.size() && !(raw[end] >= '@' && raw[end] <= '~')) ++end;
      if (end == raw.size()) break;
      if (raw[end] == 'C') {
        // "ESC[5C" carries the count "5" and gives five blanks, while "ESC[C" carries none and
        // gives one.
        const std::string count(raw.substr(i + 2, end - i - 2));
        out.append(count.empty() ? 1 : std::stoul(count), ' ');
      }
      i = end + 1;
    } else if (c == '\x1b' && i + 1 < raw.size() && raw[i + 1] == ']') {
      // A title: up to the bell or the string terminator.
      std::size_t end = raw.find_first_of("\x07\x1b", i + 2);
      if (end == std::string_view::npos) break;
      // The string terminator is ESC and a backslash, so two bytes are skipped; the bell is a
      // single byte.
      i = end + (raw[end] == '\x1b' ? 2 : 1);
    } else if (c == '\x1b') {
      // Any other escape is taken as two bytes. If ESC is the last byte, `i` passes the end and
      // the loop stops.
      i += 2;
    } else {
      if (c != '\r') out.push_back(c);
      ++i;
    }
  }
  return out;
}

// A seat with its output collected, as the broker runs one.
struct Seat {
  PtySession session;
  // Shared with the sink that the reader holds, so a test can keep it and look at it after the
  // seat is gone.
  std::shared_ptr<Collected> output = std::make_shared<Collected>();
  ReaderHandle reader;

  // Throws when the spawn or the attach fails, which fails the test. Tests that expect an error
  // call `spawn_program` themselves, so that they can look at its kind and text.
  static Seat start(std::vector<std::string> args, std::optional<std::string> cwd = {},
                    std::vector<std::pair<std::string, std::string>> env = {}) {
    auto session =
        spawn_program(vyr::testing::child_helper_path(), args, pty_size(24, 80), cwd, env);
    if (!session) throw std::runtime_error(session.error().text());
    Seat seat{std::move(*session)};
    auto reader = attach_reader(seat.session, CollectingSink(seat.output),
                                replies_through(seat.session.shared_writer()));
    if (!reader) throw std::runtime_error(reader.error().text());
    seat.reader = *reader;
    return seat;
  }

  // True once the rendered output holds `text`.
  bool shows(const std::string& text) {
    // The deadline ends the loop for a child that keeps writing. A wait begun just before it can
    // last another kPatience, so a call may take about twice that long.
    const auto until = std::chrono::steady_clock::now() + testing::kPatience;
    std::size_t seen = 0;
    for (;;) {
      if (rendered(output->text()).find(text) != std::string::npos) return true;
      // Asking for one byte more than the present size sleeps until new output comes. Bytes that
      // land between text() and size() are counted here but not searched yet; if nothing follows
      // them, the last render below still finds them.
      seen = output->size();
      if (std::chrono::steady_clock::now() > until || !output->wait_size(seen + 1)) {
        return rendered(output->text()).find(text) != std::string::npos;
      }
    }
  }
};

TEST(ConsoleSeat, TheChildsOutputReachesTheReaderAndItsExitCodeTheWaiter) {
  // The bars in the expected text show where each argument ends, so "two words" must arrive as one
  // argument.
  Seat seat = Seat::start({"args", "hello", "two words"});
  EXPECT_TRUE(seat.shows("hello|two words|")) << seat.output->text();
  EXPECT_TRUE(seat.session.pid().has_value());
  EXPECT_EQ(seat.session.wait_exit(), 0u);

  Seat failing = Seat::start({"exit", "7"});
  EXPECT_EQ(failing.session.wait_exit(), 7u);
}

TEST(ConsoleSeat, InputReachesTheChildAsTyped) {
  Seat seat = Seat::start({"echo"});
  ASSERT_TRUE(seat.session.write_input("typed line\r"));
  EXPECT_TRUE(seat.shows("typed line")) << seat.output->text();
  seat.session.kill();
}

// The kill may come before or after the waiter has blocked, and both orders must give exit code 1.
TEST(ConsoleSeat, AKillEndsABlockedWaitWithExitCodeOneAndNeverFails) {
  Seat seat = Seat::start({"stall"});
  std::optional<TermResult<std::uint32_t>> waited;
  std::thread waiter([&] { waited = seat.session.wait_exit(); });
  seat.session.kill();
  waiter.join();
  // The outer optional shows that the thread stored a result, the inner one that the wait
  // succeeded. The join makes it safe to read without a lock.
  ASSERT_TRUE(waited && *waited);
  EXPECT_EQ(**waited, 1u);
  seat.session.kill();  // ended already: still no failure
  seat.session.kill();
  EXPECT_EQ(seat.session.wait_exit(), 1u);
}

// `Seat::start` has attached a reader already, so this second take must be refused.
TEST(ConsoleSeat, TheReaderCanBeTakenOnce) {
  Seat seat = Seat::start({"stall"});
  auto again = seat.session.take_reader();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), "the surface reader was already taken");
  seat.session.kill();
}

TEST(ConsoleSeat, RunsInItsDirectoryElseInUserProfile) {
  ScratchDir dir;
  Seat own = Seat::start({"cwd"}, dir.str());
  EXPECT_TRUE(own.shows(dir.str())) << own.output->text();

  ScratchDir profile;
  Seat home = Seat::start({"cwd"}, std::nullopt, {{"USERPROFILE", profile.str()}});
  EXPECT_TRUE(home.shows(profile.str())) << home.output->text();
}

TEST(ConsoleSeat, AWorkingDirectoryThatDoesNotExistFailsTheStart) {
  ScratchDir dir;
  // The parent folder exists and only its last part is missing, so the error comes from the
  // directory and not from the helper's path.
  auto session = spawn_program(vyr::testing::child_helper_path(), {}, pty_size(24, 80),
                               (dir.path() / "missing").string(), {});
  ASSERT_FALSE(session);
  EXPECT_EQ(session.error().kind, TermErrorKind::Spawn) << session.error().text();
}

TEST(ConsoleSeat, EnvironmentNamesMatchWithoutRegardToCase) {
  // Set in this process in capitals and asked for in small letters, so the child finds it only if
  // it is inherited and matched without case.
  ASSERT_TRUE(platform::set_env_var("VYR_SEAT_INHERITED", "from the broker"));
  Seat inherited = Seat::start({"env", "vyr_seat_inherited"});
  EXPECT_TRUE(inherited.shows("from the broker")) << inherited.output->text();

  // In the broker's ascending key order "Path" comes after "PATH" and wins.
  Seat pair = Seat::start({"env", "PATH"}, std::nullopt, {{"PATH", "upper"}, {"Path", "mixed"}});
  EXPECT_TRUE(pair.shows("mixed")) << pair.output->text();
  EXPECT_EQ(rendered(pair.output->text()).find("upper"), std::string::npos);
}

// The seat's own PATH holds just the helper's folder. The name has no extension, so one must come
// from PATHEXT. Exit code 0 shows that the program was found and ran.
TEST(ConsoleSeat, ABareProgramNameIsFoundOnTheSeatsPathWithItsExtensions) {
  const std::filesystem::path helper(vyr::win32::widen(vyr::testing::child_helper_path()).value());
  auto session = spawn_program(
      "vyr_child_helper", std::vector<std::string>{"args", "found"}, pty_size(24, 80), std::nullopt,
      std::vector<std::pair<std::string, std::string>>{
          {"PATH", vyr::win32::narrow(helper.parent_path().native())}, {"PATHEXT", ".COM;.EXE"}});
  ASSERT_TRUE(session) << session.error().text();
  EXPECT_EQ(session->wait_exit(), 0u);
}

TEST(ConsoleSeat, ClosingTheSessionEndsTheOutputForItsReader) {
  auto collected = std::make_shared<Collected>();
  {
    Seat seat = Seat::start({"stall"});
    // Keeps the collector alive past the seat, so the release can still be seen once the session
    // is destroyed.
    collected = seat.output;
    seat.session.kill();
    ASSERT_EQ(seat.session.wait_exit(), 1u);
  }
  // The flag is set by the sink's destructor, so this waits until the reader has dropped its sink,
  // not just until output stops.
  EXPECT_TRUE(collected->wait_released());
}

TEST(ConsoleSeat, ASizeTheSystemRefusesIsAnOpenError) {
  auto session =
      spawn_program(vyr::testing::child_helper_path(), {}, pty_size(0, 0), std::nullopt, {});
  ASSERT_FALSE(session);
  EXPECT_EQ(session.error().kind, TermErrorKind::Open) << session.error().text();
  // Only the start of the text is compared, since the rest depends on the system's reason.
  EXPECT_EQ(session.error().text().rfind("failed to open a pty: ", 0), 0u);
}

TEST(ConsoleSeat, ResizeReachesThePseudoConsole) {
  // Stands first so that no seat is started when the test is skipped.
  VYR_SKIP_UNDER_WINE("ResizePseudoConsole (a stub there)");
  Seat seat = Seat::start({"stall"});
  EXPECT_TRUE(seat.session.resize(pty_size(40, 120)));
  seat.session.kill();
}

}  // namespace
}  // namespace vyr::term
