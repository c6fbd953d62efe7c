/*
 * Tests the way input takes to a seat: a bounded queue drained by a writer thread, cursor replies
 * that overtake queued chunks, the backpressure flag, and the floor that holds input during an
 * injection. Most tests write to a pipe, where a chunk larger than the pipe holds keeps the writer
 * blocked until the test reads, so the state of the queue is known at each step. The backpressure
 * tests also watch the flag in a seat's info.json. dispatch_input returns true when the floor has
 * dealt with the bytes and false when the caller must queue them, and flush_inject_floor moves
 * held bytes to the writer and closes the floor.
 */
#include "broker/input.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "broker/seat_fixture.h"
#include "platform/piped_child.h"
#include "store/info.h"
#include "store/nidet.h"
#include "support/scratch_dir.h"
#include "term/reader.h"
#include "support/bytes.h"

namespace vyr::broker {
namespace {

using vyr::testing::byte_copy;

using testing::ShellSeat;
using vyr::testing::ScratchDir;

// A seat that is a real pipe: its writes block once the pipe is full, until the test reads.
// When the test ends, a write still blocked fails (without a signal) as the read end closes.
class PipeSeat {
 public:
  PipeSeat() {
    int fds[2];
    // Close-on-exec keeps programs started by other tests from inheriting the pipe ends. An
    // inherited read end would keep a blocked write from failing when this seat closes its own.
    if (::pipe2(fds, O_CLOEXEC) != 0) ADD_FAILURE() << "pipe failed";
    read_fd_ = fds[0];
    write_end_ = std::make_shared<platform::PipeWriter>(UniqueFd(fds[1]));
  }
  ~PipeSeat() { ::close(read_fd_); }
  SeatInput input() const {
    // The callable shares ownership of the write end, so it stays usable if the writer thread
    // outlives this object. The result is ignored because a write cut off by the end of a test is
    // expected.
    return [end = write_end_](std::span<const std::byte> chunk) {
      (void)end->write_all(chunk, std::nullopt);
    };
  }
  // Reads exactly `count` bytes.
  std::string read(std::size_t count) {
    std::string text(count, '\0');
    std::size_t got = 0;
    // A pipe may return fewer bytes than asked for, so reading goes on until the count is reached.
    // This object keeps the write end open, so asking for more than is ever written blocks instead
    // of reaching the end of the data.
    while (got < count) {
      ssize_t n = ::read(read_fd_, text.data() + got, count - got);
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    text.resize(got);
    return text;
  }

 private:
  int read_fd_ = -1;
  std::shared_ptr<platform::PipeWriter> write_end_;
};

TEST(InputQueueDepth, APositiveDecimalOrElse4096) {
  struct Case {
    std::optional<std::string> value;
    std::size_t depth;
  };
  // Zero falls back to the default here, since a queue of depth 0 could accept nothing. Spaces
  // before or after the number are not trimmed.
  const Case cases[] = {
      {std::nullopt, 4096}, {"0", 4096}, {" 8", 4096}, {"8 ", 4096}, {"abc", 4096},
      {"-1", 4096},         {"", 4096},  {"8", 8},     {"1", 1},     {"100000", 100000}};
  for (const auto& c : cases) {
    EXPECT_EQ(input_queue_depth_from(c.value), c.depth) << c.value.value_or("<unset>");
  }
}

TEST(InputWriterTest, ChunksReachTheSeatWholeAndInOrder) {
  PipeSeat seat;
  // Room for 16 chunks while 10 are sent, so none is refused however slowly the writer drains
  // them.
  auto writer = InputWriter::create_with(seat.input(), "", 16).value();
  std::string expected;
  for (int i = 0; i < 10; ++i) {
    std::string chunk = "chunk-" + std::to_string(i) + ";";
    expected += chunk;
    EXPECT_TRUE(writer->enqueue(byte_copy(chunk)));
  }
  EXPECT_EQ(seat.read(expected.size()), expected);
}

TEST(InputWriterTest, InputTypedIntoARealShellRuns) {
  ShellSeat seat;
  auto writer = InputWriter::create(seat.pty(), "").value();
  // 42 is not in the typed text, so it shows that the shell ran the line and not merely that the
  // terminal echoed it.
  writer->enqueue(byte_copy("echo $((6*7))\n"));
  EXPECT_TRUE(seat.wait_for("42\r\n"));
}

std::string replies(std::size_t count) {
  std::string one(reinterpret_cast<const char*>(term::CURSOR_REPLY.data()),
                  term::CURSOR_REPLY.size());
  std::string all;
  for (std::size_t i = 0; i < count; ++i) all += one;
  return all;
}

TEST(InputWriterTest, CursorRepliesOwedToAnIdleSeatAreWrittenAtOnce) {
  PipeSeat seat;
  auto writer = InputWriter::create_with(seat.input(), "", 16).value();
  // Nothing is queued, so the reply itself has to wake the writer thread.
  writer->cursor_replies()(1);
  EXPECT_EQ(seat.read(term::CURSOR_REPLY.size()), replies(1));
}

TEST(InputWriterTest, CursorRepliesGoBetweenTheChunkBeingWrittenAndTheQueuedOnes) {
  PipeSeat seat;
  auto writer = InputWriter::create_with(seat.input(), "", 16).value();
  // More than a pipe holds: the writer is stuck inside this chunk until the test reads.
  const std::string stuck(256 * 1024, 'x');
  ASSERT_TRUE(writer->enqueue(byte_copy(stuck)));
  ASSERT_TRUE(writer->enqueue(byte_copy("second;")));
  ASSERT_TRUE(writer->enqueue(byte_copy("third;")));
  ASSERT_EQ(seat.read(1), "x");  // the stuck chunk is being written
  // Handing replies over does not wait for the stuck write; more than one run's worth.
  auto owe = writer->cursor_replies();
  owe(100);
  owe(30);
  // One byte of the stuck chunk was read above, hence substr(1). The 100 and 30 replies add up to
  // 130, and they come after the whole chunk, never inside it, but ahead of both queued chunks.
  const std::string expected = stuck.substr(1) + replies(130) + "second;third;";
  EXPECT_EQ(seat.read(expected.size()), expected);
}

class BackpressureTest : public ::testing::Test {
 protected:
  // VYR_HOME is set before the session directory is looked up, so the info.json edited by these
  // tests lies in the scratch directory.
  void SetUp() override {
    ::setenv("VYR_HOME", home_.path().c_str(), 1);
    auto dir = store::session_dir("seat-bp");
    ASSERT_TRUE(dir);
    seat_dir_ = *dir;
    std::filesystem::create_directories(seat_dir_);
    std::ofstream(seat_dir_ / "info.json")
        << R"({"id":"seat-bp","started":"now","pid":1,"session_id":"s","state":"running"})";
  }
  // The environment belongs to the whole process; left set, it would point later tests at a
  // directory that is removed with this fixture.
  void TearDown() override { ::unsetenv("VYR_HOME"); }

  // Empty both when the file cannot be read and when it has no such entry.
  std::optional<bool> flag() const {
    auto info = store::read_info(seat_dir_);
    return info ? info->input_backpressure : std::nullopt;
  }
  // Which file is there now: every edit replaces the file, so a new inode is a new edit.
  ino_t file_identity() const {
    struct stat info {};
    ::stat((seat_dir_ / "info.json").c_str(), &info);
    return info.st_ino;
  }

  ScratchDir home_;
  std::filesystem::path seat_dir_;
};

TEST_F(BackpressureTest, OnlyTheEdgesReachInfoJson) {
  PipeSeat seat;
  auto writer = InputWriter::create_with(seat.input(), "seat-bp", 1).value();
  // The first chunk is larger than the pipe holds, so the writer thread blocks inside it;
  // the second then fills the queue of one.
  const Bytes big(256 * 1024, std::byte{'x'});
  // With a depth of one, "second" fits only after the writer has taken this chunk off the queue,
  // which the one-byte read below confirms.
  ASSERT_TRUE(writer->enqueue(big));
  seat.read(1);  // the writer has taken the first chunk off the queue
  ASSERT_TRUE(writer->enqueue(byte_copy("second")));

  EXPECT_FALSE(writer->enqueue(byte_copy("refused")));
  EXPECT_TRUE(writer->backpressure());
  EXPECT_EQ(flag(), std::optional<bool>(true));
  const auto raised = file_identity();
  EXPECT_FALSE(writer->enqueue(byte_copy("refused again")));
  EXPECT_EQ(file_identity(), raised) << "a second refusal must not edit the file";

  // Once the writer has taken "second", the queue has room again.
  EXPECT_EQ(seat.read(big.size()).back(), 's');
  ASSERT_TRUE(writer->enqueue(byte_copy("accepted")));
  EXPECT_FALSE(writer->backpressure());
  EXPECT_EQ(flag(), std::nullopt);
  const auto lowered = file_identity();
  EXPECT_NE(lowered, raised);
  // The "s" was read above, leaving 5 bytes of "second" and the 8 of "accepted".
  EXPECT_EQ(seat.read(13), "econdaccepted");
  ASSERT_TRUE(writer->enqueue(byte_copy("again")));
  // Accepting a chunk while the flag is already down must not edit the file either.
  EXPECT_EQ(file_identity(), lowered);
  EXPECT_EQ(seat.read(5), "again");
}

TEST_F(BackpressureTest, ASeatWithoutEndpointNeverTouchesInfoJson) {
  PipeSeat seat;
  auto writer = InputWriter::create_with(seat.input(), "", 1).value();
  const auto before = file_identity();
  const Bytes big(256 * 1024, std::byte{'x'});
  writer->enqueue(big);
  seat.read(1);
  writer->enqueue(byte_copy("queued"));
  EXPECT_FALSE(writer->enqueue(byte_copy("refused")));
  EXPECT_TRUE(writer->backpressure());
  // The refusal still raises the flag in memory, but the file was not replaced.
  EXPECT_EQ(file_identity(), before);
  EXPECT_EQ(flag(), std::nullopt);
}

// ---- the injection floor ------------------------------------------------------------------

TEST(InjectFloorTest, HoldsBytesOnlyWhileOpenAndClosesOnlyWhenEmpty) {
  InjectFloor floor;
  EXPECT_EQ(floor.try_buffer(byte_copy("early")), FloorTake::Closed);
  floor.open();
  EXPECT_EQ(floor.try_buffer(byte_copy("ab")), FloorTake::Buffered);
  EXPECT_EQ(floor.try_buffer(byte_copy("c")), FloorTake::Buffered);
  // Held pieces come out joined, and the floor stays open because more may arrive while they are
  // being queued. It closes on a call that finds nothing held, so input cannot slip past bytes
  // that came earlier.
  EXPECT_EQ(floor.pop_or_close(), std::optional<Bytes>(byte_copy("abc")));
  EXPECT_TRUE(floor.is_open());
  EXPECT_EQ(floor.try_buffer(byte_copy("d")), FloorTake::Buffered);
  EXPECT_EQ(floor.pop_or_close(), std::optional<Bytes>(byte_copy("d")));
  EXPECT_EQ(floor.pop_or_close(), std::nullopt);
  EXPECT_FALSE(floor.is_open());
  EXPECT_EQ(floor.try_buffer(byte_copy("late")), FloorTake::Closed);
}

TEST(InjectFloorTest, HeldInputIsBounded) {
  InjectFloor floor;
  floor.open();
  EXPECT_EQ(floor.try_buffer(Bytes(kFloorCapacity - 1, std::byte{'a'})), FloorTake::Buffered);
  // One byte of room is left, so two are refused as a whole rather than split. The single "b" then
  // fills the floor exactly.
  EXPECT_EQ(floor.try_buffer(byte_copy("bc")), FloorTake::Refused);
  EXPECT_EQ(floor.try_buffer(byte_copy("b")), FloorTake::Buffered);
  EXPECT_EQ(floor.try_buffer(byte_copy("c")), FloorTake::Refused);
  EXPECT_EQ(floor.pop_or_close()->size(), kFloorCapacity);
  // Popping frees the capacity without closing the floor.
  EXPECT_EQ(floor.try_buffer(byte_copy("c")), FloorTake::Buffered);
}

TEST(InjectFloorTest, HeldInputFollowsWhatWasQueuedBeforeTheFlushInArrivalOrder) {
  PipeSeat seat;
  auto writer = InputWriter::create_with(seat.input(), "", 64).value();
  FloorLock floor;
  (*floor.lock())->open();

  EXPECT_TRUE(dispatch_input(&floor, *writer, byte_copy("one ")));
  EXPECT_TRUE(dispatch_input(&floor, *writer, byte_copy("two ")));
  writer->enqueue(byte_copy("KEYS "));  // what the translator typed meanwhile
  // Returns the number of bytes released, "one " and "two " making 8. They are queued now, behind
  // "KEYS ", although they arrived before it.
  EXPECT_EQ(flush_inject_floor(floor, *writer), 8u);
  EXPECT_FALSE(dispatch_input(&floor, *writer, byte_copy("three")));
  writer->enqueue(byte_copy("three"));  // the caller's own enqueue once the floor is closed
  EXPECT_EQ(seat.read(18), "KEYS one two three");
}

TEST(InjectFloorTest, FlushingAnEmptyFloorClosesIt) {
  PipeSeat seat;
  auto writer = InputWriter::create_with(seat.input(), "", 4).value();
  FloorLock floor;
  (*floor.lock())->open();
  EXPECT_EQ(flush_inject_floor(floor, *writer), 0u);
  EXPECT_FALSE((*floor.lock())->is_open());
  // Without a floor nothing can hold the input, so the caller has to queue it as with a closed
  // one.
  EXPECT_FALSE(dispatch_input(nullptr, *writer, byte_copy("x")));
}

TEST(InjectFloorTest, InputBeyondTheBoundIsDroppedAndRaisesBackpressure) {
  PipeSeat seat;
  auto writer = InputWriter::create_with(seat.input(), "", 4).value();
  FloorLock floor;
  (*floor.lock())->open();
  EXPECT_TRUE(dispatch_input(&floor, *writer, Bytes(kFloorCapacity, std::byte{'a'})));
  EXPECT_FALSE(writer->backpressure());
  // True means that the caller must not queue the bytes itself, even though they were dropped;
  // doing so would put them ahead of the held input.
  EXPECT_TRUE(dispatch_input(&floor, *writer, byte_copy("b")));  // taken, and dropped
  EXPECT_TRUE(writer->backpressure());
  flush_inject_floor(floor, *writer);
  EXPECT_FALSE(writer->backpressure());  // the flushed chunk was accepted
  EXPECT_EQ(seat.read(kFloorCapacity).size(), kFloorCapacity);
}

}  // namespace
}  // namespace vyr::broker
