// The POSIX pseudo-terminal layer under the session: what a child inherits, and how the
// terminal's owners end.
#include "platform/pty.h"

#include <pthread.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "term_fixture.h"

namespace vyr::platform {
namespace {

using vyr::term::testing::kPatience;

// Runs `script` under `sh -c` on a fresh terminal and returns everything it printed.
std::string run_and_read(const std::string& script) {
  auto terminal = vyr::term::testing::start_sh(script);
  auto reader = terminal.master.clone_reader();
  if (!reader) return "reader failed";
  std::string out;
  std::byte buffer[4096];
  for (;;) {
    auto n = reader->read(buffer);
    if (!n && n.error().kind == ErrorKind::Interrupted) continue;
    if (!n || *n == 0) break;
    out.append(reinterpret_cast<const char*>(buffer), *n);
  }
  (void)terminal.child.wait();
  return out;
}

// The bits of one signal-mask line of /proc/<pid>/status ("SigBlk:\t0000...").
std::string status_line(const std::string& text, const std::string& key) {
  auto at = text.find(key);
  if (at == std::string::npos) return "missing";
  auto end = text.find('\r', at);
  return text.substr(at, end - at);
}

TEST(PtyLayer, ChildInheritsOnlyTheTerminal) {
  // Every descriptor of ours (the controlling side, the close signal, process handles,
  // the start-up report pipe) is close-on-exec; the child sees its three streams only.
  std::string out = run_and_read("ls -l /proc/$$/fd");
  for (const char* leak : {"ptmx", "eventfd", "pidfd", "pipe:"}) {
    EXPECT_EQ(out.find(leak), std::string::npos) << leak << " leaked:\n" << out;
  }
  EXPECT_NE(out.find(" 0 -> /dev/pts/"), std::string::npos) << out;
  EXPECT_NE(out.find(" 2 -> /dev/pts/"), std::string::npos) << out;
}

TEST(PtyLayer, ChildStartsWithDefaultSignalsNoneBlocked) {
  // Give this thread a blocked and an ignored signal; the child must not inherit either.
  sigset_t block, old_mask;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &block, &old_mask);
  struct sigaction ignore {
  }, old_action{};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGUSR2, &ignore, &old_action);

  std::string out = run_and_read("exec grep -E 'SigBlk|SigIgn' /proc/self/status");

  sigaction(SIGUSR2, &old_action, nullptr);
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  EXPECT_EQ(status_line(out, "SigBlk:"), "SigBlk:\t0000000000000000") << out;
  EXPECT_EQ(status_line(out, "SigIgn:"), "SigIgn:\t0000000000000000") << out;
}

TEST(PtyLayer, ChildLeadsANewSessionWithTheTerminalAsControllingTerminal) {
  // Fields 1, 5, 6 and 7 of /proc/<pid>/stat: pid, process group, session, terminal.
  std::string out = run_and_read(
      "set -- $(cat /proc/$$/stat); echo \"pid=$1 pgrp=$5 sid=$6 tty=$7\"; "
      "[ \"$(tty)\" != 'not a tty' ] && echo has-tty");
  std::istringstream fields(out);
  std::string pid, pgrp, sid, tty;
  fields >> pid >> pgrp >> sid >> tty;
  ASSERT_EQ(pid.rfind("pid=", 0), 0u) << out;
  EXPECT_EQ(pgrp.substr(5), pid.substr(4)) << out;
  EXPECT_EQ(sid.substr(4), pid.substr(4)) << out;
  EXPECT_NE(tty, "tty=0") << out;
  EXPECT_NE(out.find("has-tty"), std::string::npos) << out;
}

TEST(PtyLayer, DestroyingTheMasterWakesABlockedReaderAndStopsTheWriter) {
  auto pair = open_pty(PtySize{.rows = 24, .cols = 80});
  ASSERT_TRUE(pair) << pair.error().text();
  auto reader = pair->master.clone_reader();
  auto writer = pair->master.take_writer();
  ASSERT_TRUE(reader);
  ASSERT_TRUE(writer);
  EXPECT_FALSE(pair->master.take_writer()) << "the writer is taken once";
  // Our own child side stays open, so only the close signal can end this read.
  auto blocked = std::async(std::launch::async, [&] {
    std::byte buffer[64];
    return reader->read(buffer);
  });
  { PtyMaster gone = std::move(pair->master); }
  ASSERT_EQ(blocked.wait_for(kPatience), std::future_status::ready);
  auto n = blocked.get();
  ASSERT_TRUE(n) << n.error().text();
  EXPECT_EQ(*n, 0u);
  std::string text = "late";
  EXPECT_FALSE(writer->write_all(std::as_bytes(std::span(text))));
}

TEST(PtyLayer, ClosingHangsUpTheChildOnceTheLastHolderLetsGo) {
  auto pair = open_pty(PtySize{.rows = 24, .cols = 80});
  ASSERT_TRUE(pair);
  PtyCommand command("sleep");
  command.arg("600");
  auto child = pair->slave.spawn(command);
  ASSERT_TRUE(child) << child.error().text();
  { PtySlave gone = std::move(pair->slave); }
  // A reader outlives the master, as a seat's reader thread does for a moment; the
  // hang-up comes when it lets go.
  auto reader = pair->master.clone_reader();
  ASSERT_TRUE(reader);
  { PtyMaster gone = std::move(pair->master); }
  std::byte buffer[16];
  EXPECT_EQ(reader->read(buffer).value_or(99), 0u);
  { PtyReader gone = std::move(*reader); }
  auto code = child->wait();
  ASSERT_TRUE(code) << code.error().text();
  EXPECT_EQ(*code, kSignalExitBase + SIGHUP);
}

TEST(PtyLayer, ADroppedChildIsReapedWhenItEnds) {
  auto pair = open_pty(PtySize{.rows = 24, .cols = 80});
  ASSERT_TRUE(pair);
  PtyCommand command("sh");
  command.arg("-c");
  command.arg("read x");
  auto child = pair->slave.spawn(command);
  ASSERT_TRUE(child) << child.error().text();
  pid_t pid = static_cast<pid_t>(*child->pid());
  PtyKiller killer = child->clone_killer();
  { PtyChild dropped = std::move(*child); }
  ASSERT_TRUE(killer.kill());
  // Reaped means the process entry goes away; a zombie would stay.
  auto deadline = std::chrono::steady_clock::now() + kPatience;
  std::string state;
  while (std::chrono::steady_clock::now() < deadline) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    if (!stat) break;
    std::string ignored;
    stat >> ignored >> ignored >> state;
    std::this_thread::yield();
  }
  std::ifstream still("/proc/" + std::to_string(pid) + "/stat");
  EXPECT_FALSE(still) << "child left as state " << state;
  EXPECT_FALSE(killer.kill()) << "a reaped child cannot be signalled";
}

TEST(PtyLayer, CommandEnvironmentStartsAsOursAndReplacesByExactName) {
  ::setenv("VYR_TERM_LAYER_BASE", "base", 1);
  PtyCommand command("sh");
  ::unsetenv("VYR_TERM_LAYER_BASE");
  EXPECT_EQ(command.env_value("VYR_TERM_LAYER_BASE").value_or(""), "base");
  command.set_env("VYR_X", "1");
  command.set_env("vyr_x", "2");
  command.set_env("VYR_X", "3");
  EXPECT_EQ(command.env_value("VYR_X").value_or(""), "3");
  EXPECT_EQ(command.env_value("vyr_x").value_or(""), "2");
}

}  // namespace
}  // namespace vyr::platform
