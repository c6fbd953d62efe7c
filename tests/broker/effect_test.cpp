/*
 * Checks that an effect is applied once per key: first by parsing journal text with
 * replay_journal, then by running effects through an EffectJournal on a scratch file, and last by
 * reopening a file left by a child process that was killed or ran out of room. A durable kind
 * writes a PENDING line before its effect and a DONE line after it; a key with only the first is
 * in doubt and runs again. Pty keys leave no line, so a newly opened journal does not know them.
 * Most file tests follow one path: ran() tells whether the effect was called, the file is compared
 * byte for byte, and a second open() stands for a restart.
 */
#include "broker/effect.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/piped_child.h"
#include "support/scratch_dir.h"

namespace vyr::broker {
namespace {

using vyr::testing::ScratchDir;

// Gives "" for a file that cannot be opened as well as for an empty one, so a test that cares
// about the difference must check existence itself.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Replaces the whole file. The stream is flushed and closed when it goes out of scope, so a
// journal opened right after the call reads the full content; binary mode keeps line ends and
// stray bytes as given.
void write_file(const std::filesystem::path& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

// ---- reading journal files back --------------------------------------------------------

struct ReplayCase {
  // Names the case in a failure message. The two key lists are compared as sets, so their order
  // has no meaning, and a key that is done must not be listed as pending too.
  const char* what;
  std::string content;
  std::vector<EffectKey> done;
  std::vector<EffectKey> pending;
};

TEST(EffectJournalReplay, ReadsTheKeysOfEveryWellFormedLine) {
  // Literals are split after a hex escape when a hex digit follows, since the escape would swallow
  // it: "\xA0" "5" is two characters, "\xA05" is one number. The Unicode line and paragraph
  // separators in these cases count as white space within a line; only \n ends one.
  const std::vector<ReplayCase> cases = {
      {"empty file", "", {}, {}},
      {"done alone", "DONE 0 9\n", {{0, 9}}, {}},
      {"pending alone is in doubt", "PENDING 0 9 net-dial\n", {}, {{0, 9}}},
      {"pending then done", "PENDING 0 9 net-dial\nDONE 0 9\n", {{0, 9}}, {}},
      {"done then pending stays done", "DONE 0 9\nPENDING 0 9 net-dial\n", {{0, 9}}, {}},
      {"extra words are ignored", "DONE 0 9 and more words\n", {{0, 9}}, {}},
      {"carriage return before the line end", "PENDING 3 4 net-send\r\nDONE 3 4\r\n", {{3, 4}}, {}},
      {"any white space between words", "\t DONE \t 5   6 \n", {{5, 6}}, {}},
      {"Unicode white space between words",
       "DONE\xC2\xA0"
       "5\xE3\x80\x80"
       "6\n\xE2\x80\xA8PENDING\xE2\x80\x83"
       "7 8\xE2\x80\xA9\n",
       {{5, 6}},
       {{7, 8}}},
      {"zero width space is not white space",
       "DONE\xE2\x80\x8B 1 2\nDONE 3\xE2\x80\x8B"
       "4\n",
       {},
       {}},
      {"largest numbers",
       "DONE 18446744073709551615 18446744073709551615\n",
       {{UINT64_MAX, UINT64_MAX}},
       {}},
      {"missing number", "DONE 0\nPENDING 7\n", {}, {}},
      {"non-numeric number", "DONE 0 x9\nDONE zero 9\n", {}, {}},
      {"signed numbers", "DONE -1 9\nDONE 0 +9\n", {}, {}},
      {"number beyond 64 bits", "DONE 0 18446744073709551616\n", {}, {}},
      {"other first words and blank lines", "done 0 9\n\nNOTE 0 9\n  \nDONE0 9\n", {}, {}},
      {"malformed lines do not stop the reading",
       "junk\nDONE 1 2\nDONE x\nPENDING 1 3 pty\n",
       {{1, 2}},
       {{1, 3}}},
      {"torn last line is skipped", "PENDING 0 42 net-dial\nDONE 0 4", {}, {{0, 42}}},
      {"torn last line holding no line end at all", "DONE 0 1", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto replay = replay_journal(c.content);
    ASSERT_TRUE(replay) << replay.error().text();
    EXPECT_EQ(replay->done, std::set<EffectKey>(c.done.begin(), c.done.end()));
    EXPECT_EQ(replay->pending, std::set<EffectKey>(c.pending.begin(), c.pending.end()));
  }
}

TEST(EffectJournalReplay, WholeLengthEndsAtTheLastLineEnd) {
  // "DONE 0 1" and its line end make 9 bytes. The 8 bytes of the torn "DONE 0 4" are left out
  // although they would parse, and text without any line end has a whole length of 0.
  EXPECT_EQ(replay_journal("DONE 0 1\nDONE 0 4")->whole_length, 9u);
  EXPECT_EQ(replay_journal("DONE 0 1\n")->whole_length, 9u);
  EXPECT_EQ(replay_journal("DONE")->whole_length, 0u);
}

TEST(EffectJournalReplay, AWholeLineThatIsNotUtf8IsInvalidDataButATornOneIsSkipped) {
  // The byte 0xFF never occurs in UTF-8. Here a line end follows it, so the line counts as whole
  // and the entire replay fails, even though the first line is good.
  auto bad = replay_journal("DONE 0 1\nDONE \xff 2\n");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, ErrorKind::InvalidData);

  auto torn = replay_journal("DONE 0 1\nDONE \xff");
  ASSERT_TRUE(torn);
  EXPECT_EQ(torn->done, (std::set<EffectKey>{{0, 1}}));
}

TEST(EffectKindTest, NamesAndDurability) {
  struct Row {
    EffectKind kind;
    std::string_view name;
    bool durable;
  };
  // The name is the last word of a PENDING line, as the file comparisons below show. Pty is the
  // one kind here that is not durable.
  const Row rows[] = {{EffectKind::Pty, "pty", false},
                      {EffectKind::Spool, "spool", true},
                      {EffectKind::Registry, "registry", true},
                      {EffectKind::NetDial, "net-dial", true},
                      {EffectKind::NetSend, "net-send", true}};
  for (const auto& row : rows) {
    EXPECT_EQ(name(row.kind), row.name);
    EXPECT_EQ(is_durable(row.kind), row.durable) << row.name;
  }
}

// ---- running effects through a journal file ----------------------------------------------

class EffectJournalTest : public ::testing::Test {
 protected:
  std::filesystem::path journal_path() const { return dir_.path() / "effects.log"; }
  std::shared_ptr<EffectJournal> open() {
    // EXPECT is used because ASSERT works only in functions returning void. A failed open is
    // reported here and gives a null pointer.
    auto journal = EffectJournal::open(journal_path());
    EXPECT_TRUE(journal) << journal.error().text();
    return journal ? *journal : nullptr;
  }
  // Runs the key and reports whether the effect ran.
  static bool ran(EffectJournal& journal, std::uint64_t scope, std::uint64_t op_id,
                  EffectKind kind) {
    // Compares two separate signs, the effect's own flag and the reported outcome, so a journal
    // that calls the effect but says AlreadyApplied, or the reverse, fails in every test using
    // this helper. The effect given here succeeds; tests of failing effects call run() directly.
    bool called = false;
    auto outcome = journal.run(scope, op_id, kind, [&] {
      called = true;
      return Status{};
    });
    EXPECT_TRUE(outcome) << outcome.error().text();
    EXPECT_EQ(outcome && *outcome == RunOutcome::AppliedNow, called);
    return called;
  }

  ScratchDir dir_;
};

TEST_F(EffectJournalTest, OpeningCreatesTheFileAndItsMissingFolders) {
  auto path = dir_.path() / "a" / "b" / "effects.log";
  auto journal = EffectJournal::open(path);
  ASSERT_TRUE(journal) << journal.error().text();
  EXPECT_TRUE(std::filesystem::exists(path));
  EXPECT_EQ(read_file(path), "");
}

TEST_F(EffectJournalTest, AFileThatCannotBeReadFailsTheOpen) {
  std::filesystem::create_directories(journal_path());  // a folder where the file should be
  EXPECT_FALSE(EffectJournal::open(journal_path()));
  // The bad bytes have a line end after them, which makes this invalid data and not a torn tail to
  // be skipped.
  write_file(dir_.path() / "bad.log", "DONE 0 1\n\xfe\xff\n");
  auto bad = EffectJournal::open(dir_.path() / "bad.log");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, ErrorKind::InvalidData);
}

TEST_F(EffectJournalTest, ADurableEffectRunsOnceAndIsRememberedAcrossOpens) {
  auto journal = open();
  EXPECT_TRUE(ran(*journal, 0, 42, EffectKind::NetDial));
  EXPECT_FALSE(ran(*journal, 0, 42, EffectKind::NetDial));
  EXPECT_EQ(read_file(journal_path()), "PENDING 0 42 net-dial\nDONE 0 42\n");

  // The new journal is opened before the assignment lets go of the old one, so the file must allow
  // a second open while the first journal is alive.
  journal = open();
  EXPECT_FALSE(ran(*journal, 0, 42, EffectKind::NetDial));
  EXPECT_EQ(read_file(journal_path()), "PENDING 0 42 net-dial\nDONE 0 42\n");
}

TEST_F(EffectJournalTest, NetworkKindsShareOneKeySpace) {
  auto journal = open();
  EXPECT_TRUE(ran(*journal, 0, 5, EffectKind::NetDial));
  // The key is scope and operation number without the kind, so the DONE line of the dial also
  // covers a send numbered 5.
  EXPECT_FALSE(ran(*journal, 0, 5, EffectKind::NetSend));
  EXPECT_TRUE(ran(*journal, 1, 5, EffectKind::Pty));  // another scope is another key
}

TEST_F(EffectJournalTest, InputKeysLiveInMemoryOnly) {
  auto journal = open();
  EXPECT_TRUE(ran(*journal, 7, 1, EffectKind::Pty));
  // The same operation number in another scope is a separate key, so both inputs run.
  EXPECT_TRUE(ran(*journal, 8, 1, EffectKind::Pty));
  EXPECT_FALSE(ran(*journal, 7, 1, EffectKind::Pty));
  EXPECT_EQ(read_file(journal_path()), "");

  journal = open();
  EXPECT_TRUE(ran(*journal, 7, 1, EffectKind::Pty));
}

TEST_F(EffectJournalTest, ForgettingAScopeDropsOnlyItsInputKeys) {
  // A durable key of scope 5 in doubt, read back from the file.
  write_file(journal_path(), "PENDING 5 9 spool\n");
  auto journal = open();
  EXPECT_TRUE(ran(*journal, 5, 1, EffectKind::Pty));
  EXPECT_TRUE(ran(*journal, 5, 2, EffectKind::Pty));
  EXPECT_TRUE(ran(*journal, 5, 3, EffectKind::Spool));
  EXPECT_TRUE(ran(*journal, 6, 1, EffectKind::Pty));
  EXPECT_TRUE(ran(*journal, 0, 1, EffectKind::NetDial));
  // A failed input leaves its key in doubt, and that key goes too.
  EXPECT_FALSE(journal->run(5, 4, EffectKind::Pty, [] { return fail(ErrorKind::Other, "gone"); }));
  const std::string file_before = read_file(journal_path());
  // Seven keys: 5/9 from the file, 5/1, 5/2, 5/3, 6/1, 0/1 and the failed 5/4. Forgetting the
  // inputs of scope 5 takes away 5/1, 5/2 and 5/4, which leaves four.
  ASSERT_EQ(journal->key_count(), 7u);

  journal->forget_pty_keys(5);
  EXPECT_EQ(journal->key_count(), 4u);
  EXPECT_EQ(read_file(journal_path()), file_before);
  EXPECT_TRUE(ran(*journal, 5, 1, EffectKind::Pty));
  EXPECT_TRUE(ran(*journal, 5, 4, EffectKind::Pty));
  EXPECT_FALSE(ran(*journal, 5, 3, EffectKind::Spool));
  EXPECT_FALSE(ran(*journal, 6, 1, EffectKind::Pty));
  EXPECT_FALSE(ran(*journal, 0, 1, EffectKind::NetDial));

  // Forgetting a scope with no input keys, or the same scope again, drops nothing more.
  const std::size_t left = journal->key_count();
  // Scope 0 holds only a net-dial key and scope 7 holds nothing, so the count must stay at the six
  // reached after 5/1 and 5/4 ran again.
  journal->forget_pty_keys(0);
  journal->forget_pty_keys(7);
  EXPECT_EQ(journal->key_count(), left);
}

TEST_F(EffectJournalTest, AFailedEffectLeavesItsKeyToRunAgain) {
  auto journal = open();
  int calls = 0;
  auto failed = journal->run(0, 3, EffectKind::NetSend, [&]() -> Status {
    ++calls;
    return fail(ErrorKind::TimedOut, "no answer");
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "no answer");
  // The error reaches the caller unchanged and no DONE line is written. The lone PENDING line is
  // what lets the reopened journal run the key again.
  EXPECT_EQ(read_file(journal_path()), "PENDING 0 3 net-send\n");

  journal = open();
  EXPECT_TRUE(ran(*journal, 0, 3, EffectKind::NetSend));
  EXPECT_EQ(calls, 1);
}

TEST_F(EffectJournalTest, AJournalFileWrittenElsewhereDecidesWhatIsDone) {
  // Key 11 has its DONE line before its PENDING line: done wins whatever the order, while key 10,
  // pending only, runs.
  write_file(journal_path(), "DONE 0 9\nPENDING 0 10 net-dial\nDONE 0 11\nPENDING 0 11 net-dial\n");
  auto journal = open();
  EXPECT_FALSE(ran(*journal, 0, 9, EffectKind::NetDial));
  EXPECT_TRUE(ran(*journal, 0, 10, EffectKind::NetDial));
  EXPECT_FALSE(ran(*journal, 0, 11, EffectKind::NetDial));
}

TEST_F(EffectJournalTest, ATornLastLineIsCutOffSoTheNextRecordStartsAFreshLine) {
  // "DONE 0 4" is what is left of "DONE 0 42" when the line end never made it.
  write_file(journal_path(), "PENDING 0 42 net-dial\nDONE 0 4");
  auto journal = open();
  EXPECT_TRUE(ran(*journal, 0, 7, EffectKind::NetDial));
  // If the tail had stayed, the next record would have joined it as "DONE 0 4PENDING 0 7
  // net-dial", a malformed line that loses the pending mark of key 7.
  EXPECT_EQ(read_file(journal_path()), "PENDING 0 42 net-dial\nPENDING 0 7 net-dial\nDONE 0 7\n");

  journal = open();
  // Key 4 was never done; only the cut-off number made it look so. Key 42 is still in doubt, so it
  // runs as well.
  EXPECT_TRUE(ran(*journal, 0, 4, EffectKind::NetDial));
  EXPECT_TRUE(ran(*journal, 0, 42, EffectKind::NetDial));
  EXPECT_FALSE(ran(*journal, 0, 7, EffectKind::NetDial));
}

TEST_F(EffectJournalTest, ARepeatWhileTheFirstRunIsStillGoingDoesNotRunTwice) {
  auto journal = open();
  std::mutex mutex;
  std::condition_variable changed;
  bool first_inside = false;
  bool release_first = false;
  std::atomic<int> runs{0};

  std::thread first([&] {
    auto outcome = journal->run(0, 1, EffectKind::NetDial, [&] {
      ++runs;
      std::unique_lock lock(mutex);
      first_inside = true;
      changed.notify_all();
      // Waiting gives up the mutex, which lets the main thread see first_inside and later set
      // release_first. The predicate also covers a release that comes before the wait begins.
      changed.wait(lock, [&] { return release_first; });
      return Status{};
    });
    EXPECT_EQ(outcome.value(), RunOutcome::AppliedNow);
  });
  {
    std::unique_lock lock(mutex);
    // The second thread starts only once the first is inside its effect, so the two calls cannot
    // swap roles.
    changed.wait(lock, [&] { return first_inside; });
  }
  std::thread second([&] {
    auto outcome = journal->run(0, 1, EffectKind::NetDial, [&] {
      ++runs;
      return Status{};
    });
    EXPECT_EQ(outcome.value(), RunOutcome::AlreadyApplied);
  });
  // Give a wrongly concurrent second run the chance to show itself, then let the first end.
  for (int i = 0; i < 200 && runs.load() < 2; ++i) std::this_thread::yield();
  {
    std::lock_guard lock(mutex);
    // Set under the mutex so that the first thread cannot miss it between testing the predicate
    // and going to sleep. The expected results also hold if the second thread gets to run only
    // after this point.
    release_first = true;
  }
  changed.notify_all();
  first.join();
  second.join();
  EXPECT_EQ(runs.load(), 1);
}

// ---- crashes: a real process killed with SIGKILL -----------------------------------------

class EffectJournalCrashTest : public EffectJournalTest {
 protected:
  // Starts the journal child and waits until it prints `word`, then kills it with SIGKILL.
  void run_child_until_killed(const std::vector<std::string>& args, const std::string& word) {
    std::vector<std::string> full = {journal_path().string()};
    full.insert(full.end(), args.begin(), args.end());
    auto child = platform::spawn_piped(VYR_JOURNAL_CHILD, full);
    ASSERT_TRUE(child) << child.error().text();
    // Reading the word is what times the kill: the child has reached the wanted point once it
    // arrives. The exit code below is 128 plus the signal number, 137 for SIGKILL, which shows
    // that the child did not end by itself.
    EXPECT_EQ(read_word(child->output), word);
    ASSERT_TRUE(child->process.kill());
    auto code = child->process.wait();
    ASSERT_TRUE(code);
    EXPECT_EQ(*code, 128 + SIGKILL);
  }
  static std::string read_word(platform::PipeReader& output) {
    std::string text;
    std::byte buffer[256];
    // The word may come in pieces, so reading goes on until a line end. A read error or the end of
    // the pipe stops it too, and a child that dies early then gives a short or empty word that
    // fails the comparison.
    while (text.find('\n') == std::string::npos) {
      auto n = output.read(buffer);
      if (!n || *n == 0) break;
      text.append(reinterpret_cast<const char*>(buffer), *n);
    }
    return text.substr(0, text.find('\n'));
  }
};

TEST_F(EffectJournalCrashTest, KilledInsideTheEffectTheOperationRunsAgain) {
  run_child_until_killed({"in-effect", "42"}, "in-effect");
  // A killed process loses its own buffers but not what it has handed to the kernel, so this line
  // must have been written out before the effect began.
  EXPECT_EQ(read_file(journal_path()), "PENDING 0 42 net-dial\n");
  auto journal = open();
  EXPECT_TRUE(ran(*journal, 0, 42, EffectKind::NetDial));
}

TEST_F(EffectJournalCrashTest, KilledAfterTheReplyTheOperationDoesNotRunAgain) {
  run_child_until_killed({"after-reply", "42"}, "replied");
  auto journal = open();
  EXPECT_FALSE(ran(*journal, 0, 42, EffectKind::NetSend));
  EXPECT_TRUE(ran(*journal, 0, 43, EffectKind::NetSend));
}

TEST_F(EffectJournalCrashTest, KilledWhileATornLineWasLeftTheRecordsAfterItStayWhole) {
  run_child_until_killed({"torn", "42", "DONE 0 1"}, "torn");
  // The third argument is left at the end of the file without a line end. It reads like a finished
  // record for key 1, yet must not count as one.
  EXPECT_EQ(read_file(journal_path()), "PENDING 0 42 net-send\nDONE 0 42\nDONE 0 1");

  auto journal = open();
  EXPECT_FALSE(ran(*journal, 0, 42, EffectKind::NetSend));
  EXPECT_TRUE(ran(*journal, 0, 2, EffectKind::NetSend));
  EXPECT_EQ(read_file(journal_path()),
            "PENDING 0 42 net-send\nDONE 0 42\nPENDING 0 2 net-send\nDONE 0 2\n");
  journal = open();
  EXPECT_FALSE(ran(*journal, 0, 2, EffectKind::NetSend));
  // Key 1 was named only in the torn tail, so it still has to run.
  EXPECT_TRUE(ran(*journal, 0, 1, EffectKind::NetSend));
}

TEST_F(EffectJournalCrashTest, ALineThatCannotBeWrittenWholeIsTakenBackAndTheEffectDoesNotRun) {
  const std::string before = "PENDING 0 1 net-dial\nDONE 0 1\n";
  write_file(journal_path(), before);
  // Room for only a few bytes of the next line.
  auto limit = std::to_string(before.size() + 5);
  auto child = platform::spawn_piped(VYR_JOURNAL_CHILD,
                                     {journal_path().string(), "file-limit", limit, "777"});
  ASSERT_TRUE(child) << child.error().text();
  // The file holds 30 bytes and the limit is 35, while "PENDING 0 777 net-dial" with its line end
  // needs 23, so the write stops after 5. This child is not killed: it reports the failure and
  // exits with 0, and -1 stands for a failed wait.
  EXPECT_EQ(read_word(child->output), "failed-before-effect");
  EXPECT_EQ(child->process.wait().value_or(-1), 0);
  // The few bytes that did fit are gone again, so no torn tail remains and key 777 is not even in
  // doubt.
  EXPECT_EQ(read_file(journal_path()), before);

  auto journal = open();
  EXPECT_TRUE(ran(*journal, 0, 777, EffectKind::NetDial));
}

}  // namespace
}  // namespace vyr::broker
