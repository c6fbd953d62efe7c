// The seat's terminal session with real children under a real pseudo terminal.
#include "term/pty.h"

#include <signal.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/scratch_dir.h"
#include "term/reader.h"
#include "term_fixture.h"

namespace vyr::term {
namespace {

using testing::Collected;
using testing::CollectingSink;
using vyr::testing::ScratchDir;

using Env = std::vector<std::pair<std::string, std::string>>;

// A running seat: its session, everything its reader handed on, and the reader's handle.
struct Seat {
  std::shared_ptr<PtySession> pty;
  // Shared with the sink given to the reader, so a test can look at the output while the reader is
  // still adding to it.
  std::shared_ptr<Collected> out = std::make_shared<Collected>();
  ReaderHandle reader;
};

// Spawns the program, wraps the result in a session and attaches a collecting reader before
// returning, so output is gathered from the start. A failed step is recorded with ADD_FAILURE,
// because a fatal gtest assertion cannot be used in a function that returns a value. The caller
// gets an empty optional and must check it before touching the seat.
std::optional<Seat> start(std::string_view program, std::vector<std::string> args,
                          TermSize size = pty_size(24, 80),
                          std::optional<std::string> cwd = std::nullopt, Env env = {}) {
  auto spawned = spawn_program(program, args, size, cwd, env);
  if (!spawned) {
    ADD_FAILURE() << "spawn failed: " << spawned.error().text();
    return std::nullopt;
  }
  Seat seat;
  // Held by shared pointer so that a test can give a second thread its own reference, or end the
  // session early by resetting this one.
  seat.pty = std::make_shared<PtySession>(std::move(*spawned));
  auto reader = attach_reader(*seat.pty, CollectingSink(seat.out));
  if (!reader) {
    ADD_FAILURE() << "reader: " << reader.error().text();
    return std::nullopt;
  }
  seat.reader = std::move(*reader);
  return seat;
}

std::optional<Seat> start_sh(std::string script, Env env = {},
                             std::optional<std::string> cwd = std::nullopt) {
  return start("sh", {"-c", std::move(script)}, pty_size(24, 80), std::move(cwd), std::move(env));
}

TEST(PtySize, PixelFieldsAreZero) {
  TermSize size = pty_size(24, 80);
  EXPECT_EQ(size.rows, 24);
  EXPECT_EQ(size.cols, 80);
  EXPECT_EQ(size.pixel_width, 0);
  EXPECT_EQ(size.pixel_height, 0);
}

TEST(TermError, DisplayTexts) {
  struct Case {
    TermError error;
    std::string text;
  };
  // The first three kinds put a fixed phrase before the cause they are given; the two "taken"
  // errors carry no cause, so their text is constant.
  const Case cases[] = {
      {TermError::open("no ptys"), "failed to open a pty: no ptys"},
      {TermError::spawn("bad exe"), "failed to spawn a child under the pty: bad exe"},
      {TermError::from_io(IoError::make(ErrorKind::Other, "boom")), "surface i/o failed: boom"},
      {TermError::writer_taken(), "the surface writer was already taken"},
      {TermError::reader_taken(), "the surface reader was already taken"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.text(), c.text);
}

TEST(PtySession, ShellSeesItsSizeAndFollowsResize) {
  auto seat = start("sh", {}, pty_size(24, 80));
  ASSERT_TRUE(seat);
  ASSERT_TRUE(seat->pty->write_input("stty size\n"));
  // stty prints rows before columns, the same order as the arguments of pty_size.
  ASSERT_TRUE(seat->out->wait_for("24 80"));
  // Taken before the resize so that the second wait looks only at output that arrived after this
  // point.
  std::size_t mark = seat->out->size();
  ASSERT_TRUE(seat->pty->resize(pty_size(40, 100)));
  ASSERT_TRUE(seat->pty->write_input("stty size\n"));
  EXPECT_TRUE(seat->out->wait_for("40 100", mark)) << seat->out->text();
  seat->pty->kill();
}

TEST(PtySession, InputReachesTheShellAndItsOutputComesBack) {
  auto seat = start("sh", {});
  ASSERT_TRUE(seat);
  // The quotes keep the typed line (echoed by the terminal) from matching the output.
  ASSERT_TRUE(seat->pty->write_input("echo hel''lo-out\n"));
  EXPECT_TRUE(seat->out->wait_for("hello-out")) << seat->out->text();
  // Only the terminal's echo can contain the quotes, since the shell removes them before echo
  // prints the word.
  EXPECT_TRUE(seat->out->text().find("hel''lo-out") != std::string::npos) << "no echo";
  seat->pty->kill();
}

TEST(PtySession, PidIsTheChildsOwn) {
  // The final read keeps the shell alive, so its pid can still be asked for while the test
  // compares.
  auto seat = start_sh("echo pid=$$; read x");
  ASSERT_TRUE(seat);
  ASSERT_TRUE(seat->pty->pid());
  // The carriage return ends the number: without it an expected pid of 123 would also match a
  // printed 1234.
  EXPECT_TRUE(seat->out->wait_for("pid=" + std::to_string(*seat->pty->pid()) + "\r"))
      << seat->out->text();
  seat->pty->kill();
}

TEST(PtySession, ExitCodes) {
  struct Case {
    std::string script;
    std::uint32_t code;
  };
  // A child that a signal ends reports 128 plus the signal number: SIGTERM is 15 and gives 143,
  // SIGKILL is 9 and gives 137.
  const Case cases[] = {
      {"exit 0", 0},
      {"exit 3", 3},
      {"exit 255", 255},
      // Signals not sent by our own kill read as a shell reports them.
      {"kill -TERM $$", 128 + SIGTERM},
      {"kill -KILL $$", 128 + SIGKILL},
  };
  for (const auto& c : cases) {
    auto seat = start_sh(c.script);
    ASSERT_TRUE(seat);
    auto code = seat->pty->wait_exit();
    ASSERT_TRUE(code) << c.script << ": " << code.error().text();
    EXPECT_EQ(*code, c.code) << c.script;
    // A finished wait answers again with the same code.
    EXPECT_EQ(seat->pty->wait_exit().value_or(999), c.code) << c.script;
  }
}

TEST(PtySession, KillDuringWaitGivesOne) {
  auto seat = start("sleep", {"600"});
  ASSERT_TRUE(seat);
  // The lambda holds its own reference to the session, which keeps it alive for as long as the
  // other thread waits.
  auto waited = std::async(std::launch::async, [pty = seat->pty] { return pty->wait_exit(); });
  // The wait holds the child's lock; the kill must not need it.
  seat->pty->kill();
  ASSERT_EQ(waited.wait_for(testing::kPatience), std::future_status::ready);
  auto code = waited.get();
  ASSERT_TRUE(code) << code.error().text();
  // An end caused by the session's own kill reads as 1, not as the 137 that a SIGKILL from
  // elsewhere gives in ExitCodes.
  EXPECT_EQ(*code, 1u);
  // Killing an ended child, twice, is still fine.
  seat->pty->kill();
  seat->pty->kill();
  EXPECT_EQ(seat->pty->wait_exit().value_or(999), 1u);
}

TEST(PtySession, SpawnFailuresAreSpawnErrors) {
  ScratchDir dir;
  std::string not_executable = (dir.path() / "plain.txt").string();
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // spawn. It is created without execute permission, which is what its case relies on.
  std::ofstream(not_executable) << "not a program\n";
  struct Case {
    std::string name;
    std::string program;
    std::optional<std::string> cwd;
    Env env;
    std::string fragment;
  };
  // The NUL case passes the length 3 explicitly; built from the bare literal, the string would
  // stop at the NUL and hold only "x".
  const Case cases[] = {
      {"missing working directory",
       "sh",
       dir.str() + "/nowhere",
       {},
       "cannot enter working directory " + dir.str() + "/nowhere"},
      {"unknown program", "vyr-no-such-program-xyz", std::nullopt, {}, "vyr-no-such-program-xyz"},
      {"missing path", dir.str() + "/absent", std::nullopt, {}, "cannot execute " + dir.str()},
      {"file that is not executable", not_executable, std::nullopt, {}, "cannot execute"},
      {"batch script", "build.cmd", std::nullopt, {}, "build.cmd"},
      {"PowerShell script", "setup.PS1", std::nullopt, {}, "setup.PS1"},
      {"environment name with =", "sh", std::nullopt, {{"A=B", "c"}}, "A=B"},
      {"NUL in a value", "sh", std::nullopt, {{"A", std::string("x\0y", 3)}}, "NUL"},
  };
  for (const auto& c : cases) {
    auto spawned = spawn_program(c.program, {}, pty_size(24, 80), c.cwd, c.env);
    ASSERT_FALSE(spawned) << c.name;
    EXPECT_EQ(spawned.error().kind, TermErrorKind::Spawn) << c.name;
    std::string text = spawned.error().text();
    // Searching backwards from position 0 can match only at the very start, so this checks the
    // prefix; the fragment may stand anywhere after it.
    EXPECT_EQ(text.rfind("failed to spawn a child under the pty: ", 0), 0u)
        << c.name << ": " << text;
    EXPECT_NE(text.find(c.fragment), std::string::npos) << c.name << ": " << text;
  }
}

TEST(PtySession, SecondTakeOfTheReaderIsRefused) {
  auto seat = start("sh", {});
  ASSERT_TRUE(seat);
  auto second_out = std::make_shared<Collected>();
  // start() has already attached a reader to this session, so this is the second take.
  auto again = attach_reader(*seat->pty, CollectingSink(second_out));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind, TermErrorKind::ReaderTaken);
  EXPECT_EQ(again.error().text(), "the surface reader was already taken");
  EXPECT_TRUE(second_out->wait_released()) << "the refused sink is released";
  // The refusal must leave the first reader working, so its output is checked once more.
  ASSERT_TRUE(seat->pty->write_input("echo st''ill-read\n"));
  EXPECT_TRUE(seat->out->wait_for("still-read"));
  seat->pty->kill();
}

TEST(PtySession, EnvironmentAndWorkingDirectory) {
  ScratchDir home;
  ScratchDir work;
  ::setenv("VYR_TERM_TEST_BASE", "from-broker", 1);
  struct Case {
    std::string name;
    Env env;
    std::optional<std::string> cwd;
    std::string expected;
  };
  // An unset variable expands to nothing, so a case without VYR_A prints "[from-broker|]". With
  // VYR_A given as 1 and then 2, it prints 2.
  const std::string report = "echo \"[$VYR_TERM_TEST_BASE|$VYR_A] $(pwd)\"";
  const Case cases[] = {
      {"broker environment and HOME as folder",
       {{"HOME", home.str()}},
       std::nullopt,
       "[from-broker|] " + home.str()},
      {"request pairs replace, later pair wins",
       {{"HOME", home.str()}, {"VYR_A", "1"}, {"VYR_A", "2"}, {"VYR_TERM_TEST_BASE", "req"}},
       std::nullopt,
       "[req|2] " + home.str()},
      {"working directory beats HOME",
       {{"HOME", home.str()}},
       work.str(),
       "[from-broker|] " + work.str()},
  };
  for (const auto& c : cases) {
    auto seat = start_sh(report + "; read x", c.env, c.cwd);
    ASSERT_TRUE(seat) << c.name;
    // The line end closes the expected path, so a longer folder name with the same beginning does
    // not match.
    EXPECT_TRUE(seat->out->wait_for(c.expected + "\r\n")) << c.name << ": " << seat->out->text();
    seat->pty->kill();
  }
  ::unsetenv("VYR_TERM_TEST_BASE");
}

TEST(PtySession, ProgramIsLookedUpOnTheRequestsPath) {
  ScratchDir bin;
  std::string tool = (bin.path() / "vyr-term-test-tool").string();
  std::ofstream(tool) << "#!/bin/sh\necho tool-ran-in-\"$(pwd)\"\n";
  ::chmod(tool.c_str(), 0755);
  // Not on the broker's PATH, so resolution passes the name on; the seat's PATH finds it.
  auto seat = start("vyr-term-test-tool", {}, pty_size(24, 80), "/",
                    {{"PATH", bin.str() + ":/usr/bin:/bin"}});
  ASSERT_TRUE(seat);
  EXPECT_TRUE(seat->out->wait_for("tool-ran-in-/\r")) << seat->out->text();
  // The script ends by itself, so no kill is needed and its own exit code 0 comes through.
  EXPECT_EQ(seat->pty->wait_exit().value_or(999), 0u);
}

TEST(PtySession, BareNameIsNeverRunFromTheWorkingDirectory) {
  ScratchDir dir;
  std::string tool = (dir.path() / "vyr-term-test-here").string();
  std::ofstream(tool) << "#!/bin/sh\necho ran\n";
  ::chmod(tool.c_str(), 0755);
  // The tool exists and is executable in the working directory, but the PATH names system folders
  // only. The spawn can therefore succeed only if the working directory were searched too.
  auto spawned = spawn_program("vyr-term-test-here", {}, pty_size(24, 80), dir.str(),
                               Env{{"PATH", "/usr/bin:/bin"}});
  ASSERT_FALSE(spawned);
  EXPECT_EQ(spawned.error().kind, TermErrorKind::Spawn);
}

// A descendant that ignores the hang-up still holds the terminal: closing the session
// must end the reader anyway.
TEST(PtySession, ClosingEndsTheReaderWhileAGrandchildHoldsTheTerminal) {
  // An ignored signal stays ignored across fork and exec, so the trap covers the background sleep
  // as well as the shell. The shell then stays in wait, and both keep the terminal open after a
  // hang-up.
  auto seat = start_sh("trap '' HUP; sleep 600 & echo gc=$!; wait");
  ASSERT_TRUE(seat);
  // Waiting for the line end makes sure the whole pid has arrived before it is parsed.
  ASSERT_TRUE(seat->out->wait_for("\r\n"));
  std::string text = seat->out->text();
  auto at = text.find("gc=");
  ASSERT_NE(at, std::string::npos) << text;
  // Skips the three characters of "gc="; stoi stops at the carriage return after the digits.
  pid_t grandchild = std::stoi(text.substr(at + 3));
  // Read while the session still exists. Both processes outlive the hang-up, so the test needs
  // their pids to end them itself.
  pid_t child = static_cast<pid_t>(*seat->pty->pid());

  seat->pty.reset();
  // A reader that waited for the end of output would stay until the sleep ran out after 600
  // seconds. The release of its sink shows that it ended on the close instead.
  EXPECT_TRUE(seat->out->wait_released()) << "reader still running after close";
  ::kill(grandchild, SIGKILL);
  ::kill(child, SIGKILL);
}

}  // namespace
}  // namespace vyr::term
