/*
 * Exercises reading, rewriting and locking of the info.json in a seat folder. The InfoParse and
 * InfoWrite tests work on text in memory, while the SeatFolder tests put a file into a scratch
 * folder, run edits on it and compare the bytes left behind. Edits are expected to lock .info.lock
 * beside the file, so the last tests bring in forked processes and threads that compete for it.
 * Expected texts are literal, which makes key order and spacing part of what is checked.
 */
#include "store/info.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <utility>

#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "store_fixture.h"
#include "support/child_guard.h"
#include "support/scratch_dir.h"

namespace vyr::store {
namespace {

using testing::read_bytes;
using testing::write_bytes;
using vyr::testing::ChildGuard;
using vyr::testing::ScratchDir;
namespace fs = std::filesystem;

// Nothing beyond these five keys is needed for a readable object. The keys are already in the
// order the writer uses, and failed edits are checked against this exact text.
constexpr std::string_view kMinimal =
    R"({"id":"s1","started":"t0","pid":42,"session_id":"abc","state":"idle"})";

struct ParseCase {
  const char* what;
  std::string text;
  bool readable;
};

// Only readable or not is checked here, not the values that come out. The array form is probed at
// both ends of its range: 9 and 20 elements are read, 8 and 21 are refused.
TEST(InfoParse, AcceptsTheHostsFormsAndRefusesTheRest) {
  // An array goes by position. The test that rewrites this same text shows the seventh element
  // arriving as cwd and the ninth as last_active_ms.
  const std::string nine = R"(["s1","t0",42,"abc","idle",null,"/w",null,17])";
  // The eighteenth element is itself an array of three, the same shape as the morvel_host_error
  // array accepted below.
  const std::string twenty =
      R"(["s1","t0","42","abc","idle",7,"/w","ok",17,"me",3,"r",1,2,"res","net","ad",)"
      R"(["why","ts",4],true,false])";
  // Repeats are judged by whether the key is known: "extra" may come twice, but a defined key may
  // not, not even inside morvel_host_error. The array of 21 is made by cutting the closing bracket
  // off the array of 20 and adding one null. The count 4294967296 is one more than 32 unsigned
  // bits can hold.
  const ParseCase cases[] = {
      {"minimal object", std::string(kMinimal), true},
      {"indented object with line breaks",
       "{\n  \"id\": \"s1\",\n  \"started\": \"t0\",\n"
       "  \"pid\": 1,\n  \"session_id\": \"x\",\n"
       "  \"state\": \"s\"\n}\n",
       true},
      {"keys in another order and unknown ones",
       R"({"state":"s","extra":{"deep":[1,2]},)"
       R"("extra":1,"pid":1,"session_id":"x",)"
       R"("started":"t","id":"i"})",
       true},
      {"array of 9", nine, true},
      {"array of 20", twenty, true},
      {"array of 8", R"(["s1","t0",42,"abc","idle",null,"/w",null])", false},
      {"array of 21", twenty.substr(0, twenty.size() - 1) + ",null]", false},
      {"byte-order mark", "\xEF\xBB\xBF" + std::string(kMinimal), false},
      {"defined key twice",
       R"({"id":"a","id":"b","started":"t","pid":1,"session_id":"x",)"
       R"("state":"s"})",
       false},
      {"optional key twice",
       R"({"id":"a","cwd":"x","started":"t","pid":1,"cwd":"y",)"
       R"("session_id":"x","state":"s"})",
       false},
      {"key twice inside morvel_host_error",
       R"({"id":"a","started":"t","pid":1,"session_id":"x","state":"s",)"
       R"("morvel_host_error":{"reason":"r","ts":"t","attempts":1,"ts":"u"}})",
       false},
      {"morvel_host_error without attempts",
       R"({"id":"a","started":"t","pid":1,"session_id":"x","state":"s",)"
       R"("morvel_host_error":{"reason":"r","ts":"t"}})",
       false},
      {"morvel_host_error as an array",
       R"({"id":"a","started":"t","pid":1,"session_id":"x",)"
       R"("state":"s","morvel_host_error":["r","t",2]})",
       true},
      {"required key null", R"({"id":null,"started":"t","pid":1,"session_id":"x","state":"s"})",
       false},
      {"required key missing", R"({"id":"a","started":"t","pid":1,"session_id":"x"})", false},
      {"optional keys null",
       R"({"id":"a","started":"t","pid":1,"session_id":"x","state":"s",)"
       R"("cwd":null,"viewer_count":null,"morvel_host_error":null})",
       true},
      {"count with a fraction",
       R"({"id":"a","started":"t","pid":1,"session_id":"x",)"
       R"("state":"s","viewer_count":1.0})",
       false},
      {"count too large",
       R"({"id":"a","started":"t","pid":1,"session_id":"x",)"
       R"("state":"s","viewer_count":4294967296})",
       false},
      {"text where a boolean goes",
       R"({"id":"a","started":"t","pid":1,"session_id":"x",)"
       R"("state":"s","controllable":"yes"})",
       false},
      {"a string", R"("info")", false},
      {"null", "null", false},
      {"trailing text", std::string(kMinimal) + "x", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto info = parse_info(c.text);
    // The error is read only when there is no value, so a text that was wrongly refused prints its
    // reason.
    EXPECT_EQ(info.has_value(), c.readable) << (info ? "" : info.error());
  }
}

// A pid is either a whole number from 0 to 4294967295 or any text, even empty text. Quoted digits
// stay text and are not turned into a number.
TEST(InfoParse, PidKeepsItsForm) {
  struct Case {
    std::string pid;
    std::optional<PidValue> expected;  // none: unreadable
  };
  // The written form counts, not the value: -0, 12.0 and 1e3 are refused although they equal the
  // whole numbers 0, 12 and 1000.
  const Case cases[] = {
      {"0", PidValue{0u}},
      {"4294967295", PidValue{4294967295u}},
      {R"("1234")", PidValue{std::string("1234")}},
      {R"("")", PidValue{std::string()}},
      {"4294967296", std::nullopt},
      {"-1", std::nullopt},
      {"-0", std::nullopt},
      {"12.0", std::nullopt},
      {"1e3", std::nullopt},
      {"true", std::nullopt},
      {"null", std::nullopt},
      {"[1]", std::nullopt},
      {"{}", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pid);
    // The pid is spliced in raw, so a case supplies its own quotes when it means text.
    auto info =
        parse_info(R"({"id":"a","started":"t","session_id":"x","state":"s","pid":)" + c.pid + "}");
    if (!c.expected) {
      ASSERT_FALSE(info);
      // One message serves for numbers out of range and for wrong types alike.
      EXPECT_EQ(info.error(), "data did not match any variant of untagged enum PidValue");
      continue;
    }
    ASSERT_TRUE(info) << info.error();
    EXPECT_EQ(info->pid, *c.expected);
    // Written back in the same form.
    EXPECT_NE(info_text(*info)->find("\"pid\":" + c.pid), std::string::npos);
  }
}

// Fields are set here in a different order from the one expected, so the order must come from the
// writer. An empty driven_by is written as "", while fields left unset, such as cwd, give no key
// at all.
TEST(InfoWrite, CompactKeysInOrderAndOnlyTheEscapesJsonNeeds) {
  InfoJson info;
  info.id = "q\"b\\\b\t\n\f\r\x01\x1f\x7f\xc3\xa9";
  info.started = "t";
  info.pid = PidValue{std::string("7")};
  info.session_id = "s";
  info.state = "idle";
  info.input_backpressure = false;
  info.viewer_count = 2;
  info.morvel_host_error = MorvelHostError{"r", "ts", 3};
  info.driven_by = "";
  // The middle piece is an ordinary literal because a raw string would hold the characters of \x7f
  // instead of the byte.
  EXPECT_EQ(*info_text(info),
            R"({"id":"q\"b\\\b\t\n\f\r\u0001\u001f)"
            "\x7f\xc3\xa9"
            R"(","started":"t","pid":"7","session_id":"s","state":"idle","driven_by":"",)"
            R"("viewer_count":2,"morvel_host_error":{"reason":"r","ts":"ts","attempts":3},)"
            R"("input_backpressure":false})");
}

// GoogleTest builds a new fixture object for each test, so the scratch folder is not shared
// between tests. Loops inside one test do share it and must reset the file themselves.
class SeatFolder : public ::testing::Test {
 protected:
  Path seat() const { return scratch_.path(); }
  Path info_path() const { return seat() / "info.json"; }
  void put_info(const std::string& text) const { write_bytes(info_path(), text); }
  std::string info() const { return read_bytes(info_path()); }

  ScratchDir scratch_;
};

// An edit reads the whole file and writes the whole file again, so changing one field also drops
// unknown keys and nulls, removes the line breaks and puts the keys in order.
TEST_F(SeatFolder, EditsRewriteTheFileInItsWrittenForm) {
  // Contains what a rewrite has to normalize: keys out of order, an undefined key, a null cwd and
  // indentation. The pid is text and must stay text.
  const std::string host_pretty =
      "{\n  \"state\": \"idle\",\n  \"undefined_key\": [1, 2],\n  \"id\": \"s1\",\n"
      "  \"started\": \"t0\",\n  \"pid\": \"99\",\n  \"session_id\": \"abc\",\n"
      "  \"cwd\": null,\n  \"input_backpressure\": false,\n  \"viewer_count\": 4\n}\n";
  struct Case {
    const char* what;
    std::function<Status(const Path&)> edit;
    std::string expected;
  };
  // Ends without a closing brace so that each case can append its own optional keys.
  const std::string head =
      R"({"id":"s1","started":"t0","pid":"99","session_id":"abc","state":"idle")";
  // Empty and none differ for driven_by: the first writes "", the second leaves the key out. A
  // count of 0 and a backpressure of false remove their keys, yet a false that the host wrote
  // survives edits to other fields.
  const Case cases[] = {
      {"driven_by set", [](const Path& p) { return set_driven_by(p, "brain-7"); },
       head + R"(,"driven_by":"brain-7","viewer_count":4,"input_backpressure":false})"},
      {"driven_by empty", [](const Path& p) { return set_driven_by(p, ""); },
       head + R"(,"driven_by":"","viewer_count":4,"input_backpressure":false})"},
      {"driven_by none", [](const Path& p) { return set_driven_by(p, std::nullopt); },
       head + R"(,"viewer_count":4,"input_backpressure":false})"},
      {"viewer count", [](const Path& p) { return set_viewer_count(p, 7); },
       head + R"(,"viewer_count":7,"input_backpressure":false})"},
      {"viewer count 0 removes the key", [](const Path& p) { return set_viewer_count(p, 0); },
       head + R"(,"input_backpressure":false})"},
      {"backpressure true", [](const Path& p) { return set_input_backpressure(p, true); },
       head + R"(,"viewer_count":4,"input_backpressure":true})"},
      {"backpressure false removes the host's false",
       [](const Path& p) { return set_input_backpressure(p, false); },
       head + R"(,"viewer_count":4})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Put back for each case, or an edit would start from the previous case's result.
    put_info(host_pretty);
    auto result = c.edit(seat());
    ASSERT_TRUE(result) << result.error().text();
    EXPECT_EQ(info(), c.expected);
    // A successful edit must not leave its temporary file behind.
    EXPECT_FALSE(fs::exists(seat() / "info.json.tmp"));
  }
}

// Setting a count of 0 changes no field here, since the array has no count, yet the file is still
// rewritten as an object. The two nulls disappear, "/w" becomes cwd and 17 becomes last_active_ms.
TEST_F(SeatFolder, ArrayOfNineComesBackAsAnObject) {
  put_info(R"(["s1","t0",42,"abc","idle",null,"/w",null,17])");
  ASSERT_TRUE(set_viewer_count(seat(), 0));
  EXPECT_EQ(info(), R"({"id":"s1","started":"t0","pid":42,"session_id":"abc","state":"idle",)"
                    R"("cwd":"/w","last_active_ms":17})");
}

TEST_F(SeatFolder, UnreadableOrMissingInfoFailsAndIsLeftAlone) {
  // In order: a repeated key, a pid one past the 32-bit limit, a byte-order mark, and a byte that
  // is not valid UTF-8 inside a string.
  const std::string unreadable[] = {
      R"({"id":"a","id":"b","started":"t","pid":1,"session_id":"x","state":"s"})",
      R"({"id":"a","started":"t","pid":4294967296,"session_id":"x","state":"s"})",
      "\xEF\xBB\xBF" + std::string(kMinimal),
      "{\"id\":\"\xff\",\"started\":\"t\",\"pid\":1,\"session_id\":\"x\",\"state\":\"s\"}",
  };
  for (const auto& text : unreadable) {
    SCOPED_TRACE(text);
    put_info(text);
    auto result = set_driven_by(seat(), "me");
    ASSERT_FALSE(result);
    // Unreadable content is reported with the same kind as a missing file, so callers cannot tell
    // the two apart by kind.
    EXPECT_EQ(result.error().kind, ErrorKind::NotFound);
    EXPECT_EQ(result.error().text(), "info.json absent or unreadable");
    EXPECT_EQ(info(), text);
  }
  fs::remove(info_path());
  // Every edit in this test fails, yet the lock file exists afterwards. It is only something to
  // lock, so it stays empty.
  ASSERT_FALSE(set_viewer_count(seat(), 1));
  EXPECT_FALSE(fs::exists(info_path()));
  EXPECT_TRUE(fs::exists(seat() / ".info.lock"));
  EXPECT_EQ(fs::file_size(seat() / ".info.lock"), 0u);
}

// Opening a FIFO normally waits for the other end, and nobody opens the other end here. An edit
// that used a plain blocking open would hang this test rather than fail it.
TEST_F(SeatFolder, AFifoInAFilesPlaceFailsTheEditInsteadOfBlockingIt) {
  for (const std::string name : {".info.lock", "info.json", "info.json.tmp"}) {
    SCOPED_TRACE(name);
    fs::remove(info_path());
    // With the FIFO in one of the other two places, a good info.json is present, so the FIFO alone
    // can be the cause of the failure.
    if (name != "info.json") put_info(std::string(kMinimal));
    ASSERT_EQ(::mkfifo((seat() / name).c_str(), 0600), 0);
    EXPECT_FALSE(set_viewer_count(seat(), 2));
    fs::remove(seat() / name);
    if (name != "info.json") {
      EXPECT_EQ(info(), kMinimal);
    }
  }
}

// Not even the folder for the lock file may be made when the seat is gone.
TEST_F(SeatFolder, MissingSeatFolderCreatesNothing) {
  auto result = set_input_backpressure(seat() / "gone", true);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, ErrorKind::NotFound);
  EXPECT_FALSE(fs::exists(seat() / "gone"));
}

// Each edit adds one to viewer_count; a lost update shows as a smaller total.
// The wait is long here: this test is about exclusion, not about the bound.
Status add_one(const Path& seat) {
  // The starting text has no viewer_count, so value_or(0) lets the first edit take it from none to
  // 1.
  return update_info(seat, std::chrono::seconds(60),
                     [](InfoJson& info) { info.viewer_count = info.viewer_count.value_or(0) + 1; });
}

TEST_F(SeatFolder, EditsFromThreadsAndAnotherProcessAllTakeEffect) {
  put_info(std::string(kMinimal));
  constexpr int kThreads = 4;
  constexpr int kPerWorker = 50;
  // Forked before the threads start: a child gets only the thread that called fork, and a mutex
  // held by another thread at that moment would stay locked in it.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The child has its own copy of memory, so it reports through its exit code. Leaving by _exit
    // runs no destructors, so the copied fixture is not torn down in the child while the parent
    // still uses the folder.
    int failures = 0;
    for (int i = 0; i < kPerWorker; ++i) failures += add_one(seat()) ? 0 : 1;
    ::_exit(failures == 0 ? 0 : 1);
  }
  ChildGuard other(child);
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kPerWorker; ++i) {
        if (!add_one(seat())) ++failures;
      }
    });
  }
  // Both the threads and the child must be finished before the total is read.
  for (auto& t : threads) t.join();
  int status = other.wait();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(failures.load(), 0);
  auto final_info = read_info(seat());
  ASSERT_TRUE(final_info);
  // Four threads and one child with 50 edits apiece: (4 + 1) * 50 = 250.
  EXPECT_EQ(final_info->viewer_count, std::uint32_t{(kThreads + 1) * kPerWorker});
}

TEST_F(SeatFolder, AStrangerHoldingTheLockMakesTheEditFailWithinItsBound) {
  put_info(std::string(kMinimal));
  // The child writes to ready once it has the lock, and the parent writes to release when the
  // child may let go.
  int ready[2];
  int release[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(release), 0);
  const Path lock_path = seat() / ".info.lock";
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    int fd = ::open(lock_path.c_str(), O_WRONLY | O_CREAT, 0666);
    if (fd < 0 || ::flock(fd, LOCK_EX) != 0) ::_exit(1);
    char byte = 'x';
    (void)!::write(ready[1], &byte, 1);
    (void)!::read(release[0], &byte, 1);  // holds the lock until told
    ::_exit(0);
  }
  ChildGuard stranger(child);
  char byte = 0;
  // Blocks until the child holds the lock. Without this the edit could get there first and
  // succeed.
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  auto started = std::chrono::steady_clock::now();
  auto result = set_viewer_count(seat(), 3);
  auto waited = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, ErrorKind::TimedOut);
  // The lower bound shows that the edit kept trying for its full wait. The upper one leaves slack
  // for a slow machine, and kInfoLockWait has to stay below it.
  EXPECT_GE(waited, kInfoLockWait);
  EXPECT_LT(waited, std::chrono::seconds(10));
  EXPECT_EQ(info(), kMinimal);

  ASSERT_EQ(::write(release[1], &byte, 1), 1);
  // The flock is dropped when the child exits and its descriptor closes, so the child has to be
  // gone before the next edit is tried.
  stranger.wait();
  // Once the stranger lets go, edits work again.
  ASSERT_TRUE(set_viewer_count(seat(), 3));
  for (int fd : {ready[0], ready[1], release[0], release[1]}) ::close(fd);
}

}  // namespace
}  // namespace vyr::store
