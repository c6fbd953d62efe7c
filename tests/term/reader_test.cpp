// The output reader: the query matcher, and the reader thread on real children.
#include "term/reader.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "term_fixture.h"
#include "support/bytes.h"

namespace vyr::term {
namespace {

using vyr::testing::byte_view;

using testing::Collected;
using testing::CollectingSink;

TEST(CursorQueryMatcher, CountsQueriesWithStateCarriedAcrossReads) {
  struct Case {
    std::string name;
    std::vector<std::string> reads;
    std::vector<std::uint64_t> counts;  // one per read
  };
  const Case cases[] = {
      {"one query", {"ab\x1b[6ncd"}, {1}},
      {"two in one read", {"\x1b[6n\x1b[6n"}, {2}},
      {"split before n", {"x\x1b[6", "ny"}, {0, 1}},
      {"split after ESC", {"\x1b", "[6n"}, {0, 1}},
      {"split into bytes", {"\x1b", "[", "6", "n"}, {0, 0, 0, 1}},
      {"stray ESC first", {"\x1b\x1b[6n"}, {1}},
      {"broken-off CSI", {"\x1b[\x1b[6n"}, {1}},
      {"wrong digit", {"\x1b[66n"}, {0}},
      {"restart after ESC [ 6", {"\x1b[6\x1b[6n"}, {1}},
      {"other report request", {"\x1b[5n"}, {0}},
      {"no ESC", {"[6n"}, {0}},
      {"broken then completed later", {"\x1b[6", "x", "n"}, {0, 0, 0}},
  };
  for (const auto& c : cases) {
    QueryMatcher matcher;
    for (std::size_t i = 0; i < c.reads.size(); ++i) {
      EXPECT_EQ(count_cursor_queries(matcher, byte_view(c.reads[i])), c.counts[i])
          << c.name << ", read " << i;
    }
  }
}

// The matcher written the plain way, one byte at a time, as an oracle for the fast one.
std::uint64_t count_plainly(unsigned& state, std::string_view bytes) {
  static constexpr std::string_view kQuery = "\x1b[6n";
  std::uint64_t count = 0;
  for (char c : bytes) {
    if (c == kQuery[state]) {
      if (++state == kQuery.size()) ++count, state = 0;
    } else {
      state = c == '\x1b' ? 1 : 0;
    }
  }
  return count;
}

TEST(CursorQueryMatcher, AgreesWithAPlainByteLoopOnRandomSplits) {
  std::mt19937 random(7);
  const char alphabet[] = {'\x1b', '[', '6', 'n', 'x', '\x1b', '['};
  for (int trial = 0; trial < 2000; ++trial) {
    std::string text(random() % 64, ' ');
    for (char& c : text) c = alphabet[random() % sizeof alphabet];
    QueryMatcher matcher;
    unsigned plain_state = 0;
    std::size_t at = 0;
    while (at < text.size()) {
      std::size_t len = std::min<std::size_t>(text.size() - at, random() % 9);
      std::string_view piece(text.data() + at, len);
      ASSERT_EQ(count_cursor_queries(matcher, byte_view(piece)), count_plainly(plain_state, piece))
          << "trial " << trial;
      ASSERT_EQ(matcher.state, plain_state);
      at += len;
    }
  }
}

struct Running {
  std::shared_ptr<PtySession> pty;
  std::shared_ptr<Collected> out = std::make_shared<Collected>();
  ReaderHandle reader;
};

// `script` runs under `sh -c` with the terminal raw and silent, so what the reader sees is
// exactly what the script prints.
// With `replies` the reader hands its replies there instead of writing them itself.
std::optional<Running> run_raw(const std::string& script,
                               std::function<void(const PtySession&)> before_reader = {},
                               ReplySink replies = {}) {
  auto spawned = spawn_program("sh", std::vector<std::string>{"-c", "stty raw -echo; " + script},
                               pty_size(24, 80), std::nullopt, {});
  if (!spawned) {
    ADD_FAILURE() << spawned.error().text();
    return std::nullopt;
  }
  Running run;
  run.pty = std::make_shared<PtySession>(std::move(*spawned));
  if (before_reader) before_reader(*run.pty);
  auto reader = replies ? attach_reader(*run.pty, CollectingSink(run.out), std::move(replies))
                        : attach_reader(*run.pty, CollectingSink(run.out));
  if (!reader) {
    ADD_FAILURE() << reader.error().text();
    return std::nullopt;
  }
  run.reader = std::move(*reader);
  return run;
}

// The child reads what arrives on its input and prints it in hex, so the test sees the
// replies exactly as the reader wrote them.
constexpr std::string_view kReplyHex = "1b 5b 31 3b 31 52";

TEST(OutputReader, AnswersAQueryBeforeHandingTheChunkOn) {
  auto run = run_raw("printf 'A\\033[6nB'; dd bs=1 count=6 2>/dev/null | od -An -tx1");
  ASSERT_TRUE(run);
  ASSERT_TRUE(run->out->wait_for(kReplyHex)) << run->out->text();
  EXPECT_EQ(run->out->text().rfind("A\x1b[6nB", 0), 0u) << "chunk changed";
  EXPECT_EQ(run->reader.cursor_replies->load(), 1u);
  ASSERT_TRUE(run->out->wait_released());
  EXPECT_EQ(run->reader.bytes_read->load(), run->out->size());
  EXPECT_FALSE(run->out->bad_chunk());
}

TEST(OutputReader, TwoQueriesGetTwoReplies) {
  auto run = run_raw("printf '\\033[6n\\033[6n'; dd bs=1 count=12 2>/dev/null | od -An -tx1");
  ASSERT_TRUE(run);
  std::string both = std::string(kReplyHex) + " " + std::string(kReplyHex);
  EXPECT_TRUE(run->out->wait_for(both)) << run->out->text();
  EXPECT_EQ(run->reader.cursor_replies->load(), 2u);
}

TEST(OutputReader, AQuerySplitAcrossReadsIsAnsweredWhenCompleted) {
  auto run =
      run_raw("printf 'x\\033[6'; read go; printf 'n'; dd bs=1 count=6 2>/dev/null | od -An -tx1");
  ASSERT_TRUE(run);
  ASSERT_TRUE(run->out->wait_for("x\x1b[6"));
  EXPECT_EQ(run->reader.cursor_replies->load(), 0u);
  ASSERT_TRUE(run->pty->write_input("go\n"));
  EXPECT_TRUE(run->out->wait_for(kReplyHex)) << run->out->text();
  EXPECT_EQ(run->reader.cursor_replies->load(), 1u);
}

TEST(OutputReader, BrokenWriterLockSkipsRepliesButNotOutput) {
  auto run = run_raw("printf '\\033[6nafter'; read x", [](const PtySession& pty) {
    try {
      auto held = pty.shared_writer().lock();
      throw std::runtime_error("holder fails");
    } catch (const std::runtime_error&) {
    }
  });
  ASSERT_TRUE(run);
  ASSERT_TRUE(run->out->wait_for("after"));
  EXPECT_EQ(run->reader.cursor_replies->load(), 1u);
  // Input, unlike the replies, treats the broken lock as fatal.
  EXPECT_THROW((void)run->pty->write_input("x\n"), std::logic_error);
  run->pty->kill();
}

TEST(OutputReader, HandsRepliesToItsOwnReplyPathBeforeTheChunk) {
  struct Handed {
    std::atomic<Collected*> out{nullptr};
    std::atomic<std::uint64_t> count{0};
    std::atomic<std::size_t> output_before{0};
  };
  auto handed = std::make_shared<Handed>();
  // No echo, and "R" read before the query is printed: everything before the query's chunk
  // has reached the output when the reply is handed on.
  auto run = run_raw("stty -echo; printf R; read go; printf 'A\\033[6nB'; read x", {},
                     [handed](std::uint64_t count) {
                       handed->output_before.store(handed->out.load()->size());
                       handed->count.fetch_add(count);
                     });
  ASSERT_TRUE(run);
  handed->out.store(run->out.get());
  ASSERT_TRUE(run->out->wait_for("R"));
  ASSERT_TRUE(run->pty->write_input("go\n"));
  ASSERT_TRUE(run->out->wait_for("B"));
  EXPECT_EQ(handed->count.load(), 1u);
  EXPECT_EQ(run->out->text().find("A\x1b[6nB"), handed->output_before.load());
  EXPECT_EQ(run->reader.cursor_replies->load(), 1u);
  run->pty->kill();
}

TEST(OutputReader, BulkOutputArrivesWholeInBoundedChunks) {
  constexpr std::size_t kTotal = 300000;
  auto run = run_raw("stty -opost; head -c " + std::to_string(kTotal) + " /dev/zero | tr '\\0' x");
  ASSERT_TRUE(run);
  ASSERT_TRUE(run->out->wait_released());
  EXPECT_EQ(run->out->size(), kTotal);
  EXPECT_EQ(run->out->text().find_first_not_of('x'), std::string::npos);
  EXPECT_EQ(run->reader.bytes_read->load(), kTotal);
  EXPECT_FALSE(run->out->bad_chunk()) << "an empty chunk or one above 8192 bytes";
  EXPECT_EQ(run->pty->wait_exit().value_or(999), 0u);
}

// What the reader's wait hook saw: the bytes the sink had been handed at each call.
class HookCalls {
 public:
  void called(std::size_t handed) {
    std::lock_guard lock(mutex_);
    last_ = handed;
    ++calls_;
    changed_.notify_all();
  }
  // True once a call came after at least `handed` bytes had reached the sink.
  bool wait_call_after(std::size_t handed) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, testing::kPatience,
                             [&] { return calls_ > 0 && last_ >= handed; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t last_ = 0;
  std::size_t calls_ = 0;
};

// A sink that holds back work while output streams in relies on the hook: it must run
// after the last chunk before every pause, and after the last chunk of all.
TEST(OutputReader, TheWaitHookRunsAfterTheLastChunkBeforeAPauseAndAtTheEnd) {
  struct Case {
    const char* name;
    std::string script;
    std::string text;  // everything the child prints before it pauses or ends
  };
  const Case cases[] = {
      {"a pause: the child waits for input", "printf 'paused'; read line", "paused"},
      {"the end of the output", "printf 'ended'", "ended"},
      {"a long burst, then a pause", "head -c 200000 /dev/zero | tr '\\0' z; read line",
       std::string(200000, 'z')},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    auto spawned =
        spawn_program("sh", std::vector<std::string>{"-c", "stty raw -echo; " + k.script},
                      pty_size(24, 80), std::nullopt, {});
    ASSERT_TRUE(spawned) << spawned.error().text();
    auto pty = std::make_shared<PtySession>(std::move(*spawned));
    auto out = std::make_shared<Collected>();
    auto hook = std::make_shared<HookCalls>();
    auto reader = attach_reader(*pty, CollectingSink(out), replies_through(pty->shared_writer()),
                                [out, hook] { hook->called(out->size()); });
    ASSERT_TRUE(reader) << reader.error().text();
    ASSERT_TRUE(out->wait_for(k.text)) << out->text().size();
    EXPECT_TRUE(hook->wait_call_after(out->text().find(k.text) + k.text.size()));
    pty->kill();
    ASSERT_TRUE(out->wait_released());
  }
}

TEST(OutputReader, StopEndsTheThreadBeforeItsNextRead) {
  auto run = run_raw("read a; echo one; read b; echo two; read c");
  ASSERT_TRUE(run);
  run->reader.stop->store(true);
  // The read already waiting completes; the thread then sees the flag and ends.
  ASSERT_TRUE(run->pty->write_input("\n"));
  ASSERT_TRUE(run->out->wait_released()) << run->out->text();
  EXPECT_EQ(run->out->text().find("two"), std::string::npos);
  // The child is still running: the thread ended on the flag, not at the end of output.
  run->pty->kill();
  EXPECT_EQ(run->pty->wait_exit().value_or(999), 1u);
}

}  // namespace
}  // namespace vyr::term
