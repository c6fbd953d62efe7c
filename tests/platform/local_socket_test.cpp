/*
 * Exercises local Unix sockets end to end against the real kernel: where a name lands on disk, who
 * may reach it, and how streams behave when an end closes, stalls or is shut down. Each test gets
 * its own runtime folder through `XDG_RUNTIME_DIR`, which both `LocalListener::bind` and
 * `LocalStream::connect` use to find the socket, so a shared name is all that links the two ends.
 * Tests that could hang run the blocking call on another thread, wait for it with a time limit,
 * then unblock and join it before asserting. Tests with a second process report the child's result
 * through its exit status.
 */
#include "platform/local_socket.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/child_guard.h"

namespace vyr::platform {
namespace {

using namespace std::chrono_literals;
using vyr::testing::ChildGuard;

// Generous bound for things that must happen "soon"; never a sleep.
constexpr auto kSoon = 10s;

// The view points into the string, so the string must outlive the read and must not be resized
// during it.
std::span<std::byte> bytes_of(std::string& s) { return std::as_writable_bytes(std::span(s)); }

// Does a single read of at most 256 bytes. An empty result stands for the end of the stream; a
// failed read also returns empty but is recorded as a test failure.
std::string read_some(LocalStream& stream) {
  std::string buffer(256, '\0');
  auto n = stream.read(bytes_of(buffer));
  EXPECT_TRUE(n.has_value()) << n.error().text();
  buffer.resize(n.value_or(0));
  return buffer;
}

// Uses `lstat`, so a symbolic link would report its own mode instead of its target's. The mask
// drops the file-type bits and leaves the permission bits.
mode_t mode_of(const std::string& path) {
  struct stat st{};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Points the runtime folder at a fresh temporary folder for each test.
class LocalSocketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Has to be a writable array, because `mkdtemp` replaces the X characters in place.
    char pattern[] = "/tmp/vyr-socket-test-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    runtime_ = pattern;
    ASSERT_EQ(::setenv("XDG_RUNTIME_DIR", runtime_.c_str(), 1), 0);
    // The path the code under test is expected to derive. The folder is not created here; a test
    // that needs it before the first bind makes it itself.
    dir_ = fmt::format("{}/vyr-{}", runtime_, ::getuid());
  }
  // The error code overload keeps a failed removal from throwing. The environment variable is left
  // as it is, since the next `SetUp` overwrites it.
  void TearDown() override {
    std::error_code ignored;
    std::filesystem::remove_all(runtime_, ignored);
  }

  // A connected pair: the accepted end first, the connecting end second.
  std::pair<LocalStream, LocalStream> connected_pair(LocalListener& listener) {
    // Connecting before accepting works on one thread because the kernel queues the connection
    // until it is accepted. The listener must have been bound as `pair`.
    auto client = LocalStream::connect("pair");
    EXPECT_TRUE(client.has_value()) << client.error().text();
    auto server = listener.accept();
    EXPECT_TRUE(server.has_value()) << server.error().text();
    return {std::move(*server), std::move(*client)};
  }

  std::string runtime_;
  std::string dir_;
};

TEST_F(LocalSocketTest, NameMapsIntoTheUsersFolder) {
  struct Case {
    const char* runtime;  // nullptr: unset
    std::string expected_dir;
  };
  const std::string uid = std::to_string(::getuid());
  // A trailing slash must not produce a double slash. Empty, unset and relative values all fall
  // back to `/tmp`.
  const Case cases[] = {
      {"/run/user/7", "/run/user/7/vyr-" + uid},
      {"/run/user/7/", "/run/user/7/vyr-" + uid},
      {"", "/tmp/vyr-" + uid},
      {nullptr, "/tmp/vyr-" + uid},
      {"relative/dir", "/tmp/vyr-" + uid},
  };
  for (const auto& c : cases) {
    if (c.runtime) {
      ::setenv("XDG_RUNTIME_DIR", c.runtime, 1);
    } else {
      ::unsetenv("XDG_RUNTIME_DIR");
    }
    // This computes a path without needing the folder, so `/run/user/7` does not have to exist.
    auto path = local_socket_path("vyr-budget-42.sock");
    ASSERT_TRUE(path.has_value()) << path.error().text();
    EXPECT_EQ(*path, c.expected_dir + "/vyr-budget-42.sock") << (c.runtime ? c.runtime : "unset");
  }
}

TEST_F(LocalSocketTest, RefusesNamesThatAreNotOneShortFileName) {
  // The explicit length of 10 keeps the embedded NUL and what follows it; built from the plain
  // literal, the string would end at `nul`, a valid name.
  const std::string cases[] = {
      "", ".", "..", "a/b", "/abs", std::string("nul\0inside", 10), std::string(200, 'n'),
  };
  for (const auto& name : cases) {
    auto path = local_socket_path(name);
    ASSERT_FALSE(path.has_value()) << name;
    EXPECT_EQ(path.error().kind, ErrorKind::InvalidInput) << name;
    // Binding must refuse the same names with the same kind of error.
    auto bound = LocalListener::bind(name);
    ASSERT_FALSE(bound.has_value()) << name;
    EXPECT_EQ(bound.error().kind, ErrorKind::InvalidInput) << name;
  }
  // The longest name that still fits is accepted.
  std::string longest(107 - dir_.size() - 1, 'x');
  // A Linux socket address holds 108 path bytes including the terminator, so 107 characters are
  // usable. With a 27-character runtime folder and uid 1000, `dir_` is 36 long, leaving 107 - 36 -
  // 1 = 70 for the name.
  EXPECT_TRUE(local_socket_path(longest).has_value());
  EXPECT_FALSE(local_socket_path(longest + "x").has_value());
}

TEST_F(LocalSocketTest, BindCreatesAPrivateFolderAndSocketWhateverTheUmask) {
  // A zero umask removes no permission bits, so the private modes below must come from the code
  // under test. The old mask is restored before the assertions, since a failing one returns at
  // once.
  mode_t old_mask = ::umask(0);
  auto listener = LocalListener::bind("modes");
  ::umask(old_mask);
  ASSERT_TRUE(listener.has_value()) << listener.error().text();
  EXPECT_EQ(mode_of(dir_), 0700u);
  EXPECT_EQ(listener->path(), dir_ + "/modes");
  EXPECT_EQ(mode_of(listener->path()), 0600u);
}

TEST_F(LocalSocketTest, BytesFlowBothWaysAndClosingEndsTheStream) {
  auto listener = LocalListener::bind("pair");
  ASSERT_TRUE(listener.has_value()) << listener.error().text();
  auto [server, client] = connected_pair(*listener);

  ASSERT_TRUE(client.write_all("ping").has_value());
  EXPECT_EQ(read_some(server), "ping");
  ASSERT_TRUE(server.write_all("pong").has_value());
  EXPECT_EQ(read_some(client), "pong");

  { LocalStream gone = std::move(client); }
  // A plain read reports the closed peer as zero bytes, not as an error.
  EXPECT_EQ(read_some(server), "");
  std::string four(4, '\0');
  // An exact read cannot treat the same state as success: it got 0 of 4 bytes and must say so.
  auto exact = server.read_exact(bytes_of(four));
  ASSERT_FALSE(exact.has_value());
  EXPECT_EQ(exact.error().kind, ErrorKind::UnexpectedEof);
}

TEST_F(LocalSocketTest, EveryDescriptorIsCloseOnExec) {
  auto listener = LocalListener::bind("pair");
  ASSERT_TRUE(listener.has_value()) << listener.error().text();
  auto [server, client] = connected_pair(*listener);

  int sockets = 0;
  // Each entry is named after a descriptor number and links to what it refers to; for sockets the
  // link text starts with `socket:`.
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    auto target = std::filesystem::read_symlink(entry.path(), ec);
    // Entries can vanish during the walk, such as the iterator's own descriptor, so an unreadable
    // link is skipped.
    if (ec || !target.string().starts_with("socket:")) continue;
    int fd = std::stoi(entry.path().filename().string());
    ++sockets;
    EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC) << "descriptor " << fd;
  }
  // A lower bound, because the process may hold other sockets. It also shows that the loop really
  // examined some.
  EXPECT_GE(sockets, 3);  // listener, accepted, connected
}

TEST_F(LocalSocketTest, RefusesAFolderOthersCouldReachOrReplace) {
  struct Case {
    const char* what;
    bool needs_root;
    // Damages a folder that was correct until then, so the refusal can be traced to that one
    // change.
    void (*spoil)(const std::string& dir, const std::string& runtime);
  };
  // In the link case the target has mode 0700 and the same owner, leaving the link itself as the
  // reason to refuse. Mode 0701 grants others nothing but passage through the folder, and that is
  // already too much.
  const Case cases[] = {
      {"open to group", false, [](const std::string& d, const std::string&) { ::chmod(d.c_str(), 0750); }},
      {"open to others", false, [](const std::string& d, const std::string&) { ::chmod(d.c_str(), 0701); }},
      {"a symbolic link", false,
       [](const std::string& d, const std::string& runtime) {
         std::string target = runtime + "/elsewhere";
         ::mkdir(target.c_str(), 0700);
         ::rmdir(d.c_str());
         ::symlink(target.c_str(), d.c_str());
       }},
      {"a plain file", false,
       [](const std::string& d, const std::string&) {
         ::rmdir(d.c_str());
         std::ofstream(d) << "x";
       }},
      {"owned by another user", true,
       [](const std::string& d, const std::string&) { ::chown(d.c_str(), 65534, 65534); }},
  };
  for (const auto& c : cases) {
    // Giving a folder to another user takes root, so this case is skipped for ordinary users.
    if (c.needs_root && ::geteuid() != 0) continue;
    std::error_code ignored;
    // Removes whatever the previous case left, be it folder, link or file, so that `mkdir` starts
    // from nothing.
    std::filesystem::remove_all(dir_, ignored);
    ASSERT_EQ(::mkdir(dir_.c_str(), 0700), 0);
    c.spoil(dir_, runtime_);

    auto bound = LocalListener::bind("spoiled");
    ASSERT_FALSE(bound.has_value()) << c.what;
    EXPECT_EQ(bound.error().kind, ErrorKind::PermissionDenied) << c.what;
    // The client makes the same check. No socket called `spoiled` exists, so a permission error
    // here comes from the folder and not from a failed connection.
    auto connected = LocalStream::connect("spoiled");
    ASSERT_FALSE(connected.has_value()) << c.what;
    EXPECT_EQ(connected.error().kind, ErrorKind::PermissionDenied) << c.what;
  }
}

TEST_F(LocalSocketTest, ReplacesAStaleSocketButNotALiveListenerOrAFile) {
  // No bind has run yet, so the folder must be made by hand for the raw socket below.
  ASSERT_EQ(::mkdir(dir_.c_str(), 0700), 0);
  const std::string path = dir_ + "/stale";
  {  // a listener that died without removing its file
    // Closing a bound Unix socket leaves its file on disk, which is what a crashed process leaves
    // behind. Nobody listens on it, so the name may be taken over.
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, path.c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(fd);
  }
  auto listener = LocalListener::bind("stale");
  ASSERT_TRUE(listener.has_value()) << listener.error().text();
  auto client = LocalStream::connect("stale");
  ASSERT_TRUE(client.has_value()) << client.error().text();

  // The name now belongs to a live listener, so binding must fail and also leave the file in place
  // for the connection that follows.
  auto second = LocalListener::bind("stale");
  ASSERT_FALSE(second.has_value());
  auto late = LocalStream::connect("stale");  // the first listener still holds the name
  ASSERT_TRUE(late.has_value()) << late.error().text();
  EXPECT_TRUE(listener->accept().has_value());

  const std::string file = dir_ + "/notes";
  std::ofstream(file) << "keep me";
  // A file that is not a socket is refused, and reading it back shows it was neither removed nor
  // truncated.
  EXPECT_FALSE(LocalListener::bind("notes").has_value());
  std::ifstream kept(file);
  std::string content;
  std::getline(kept, content);
  EXPECT_EQ(content, "keep me");
}

TEST_F(LocalSocketTest, ASecondBindIsRefusedPromptlyEvenWhenTheBacklogIsFull) {
  auto listener = LocalListener::bind("busy");
  ASSERT_TRUE(listener.has_value()) << listener.error().text();
  std::vector<int> waiting;  // connections nobody accepts
  // The sockets are non-blocking, so a full backlog makes `connect` fail at once instead of
  // waiting. The count is just an upper limit for systems with a long backlog.
  for (int i = 0; i < 4096; ++i) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, listener->path().c_str());
    int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    waiting.push_back(fd);
    if (rc != 0) break;  // the backlog is full
  }
  // Runs on its own thread so that a bind stuck on the full backlog shows up as a timeout. The
  // future's destructor waits for that thread, so a stuck bind must be released before the test
  // returns.
  auto second = std::async(std::launch::async, [] { return LocalListener::bind("busy"); });
  bool prompt = second.wait_for(kSoon) == std::future_status::ready;
  for (int fd : waiting) ::close(fd);
  // Closing the client ends does not take them out of the queue; accepting one frees a place.
  if (!prompt) (void)listener->accept();  // let the stuck probe through before failing
  ASSERT_TRUE(prompt);
  EXPECT_FALSE(second.get().has_value());
}

TEST_F(LocalSocketTest, ListenerRemovesOnlyItsOwnSocketFile) {
  auto first = LocalListener::bind("owned");
  ASSERT_TRUE(first.has_value()) << first.error().text();
  const std::string path = first->path();
  { LocalListener gone = std::move(*first); }
  // Destroying the moved-to listener removed the file, so the name is free for the next bind.
  EXPECT_NE(::access(path.c_str(), F_OK), 0);

  auto again = LocalListener::bind("owned");
  ASSERT_TRUE(again.has_value()) << again.error().text();
  // Someone replaced the file meanwhile: the old listener must leave the new one alone.
  ASSERT_EQ(::rename(path.c_str(), (path + ".old").c_str()), 0);
  // The rename left the path empty, so this bind creates a different socket under the same name.
  // The older listener still remembers that path, and going by the path alone its cleanup would
  // delete the newer file.
  auto newer = LocalListener::bind("owned");
  ASSERT_TRUE(newer.has_value()) << newer.error().text();
  { LocalListener gone = std::move(*again); }
  EXPECT_EQ(::access(path.c_str(), F_OK), 0);
  // The file existing is not enough; it must still lead to the live listener.
  EXPECT_TRUE(LocalStream::connect("owned").has_value());
}

TEST_F(LocalSocketTest, ASecondConnectionComesFromAForkedChild) {
  auto listener = LocalListener::bind("fork");
  ASSERT_TRUE(listener.has_value()) << listener.error().text();

  // Forked before any thread exists in this process, so the child may allocate freely.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto stream = LocalStream::connect("fork");
    // `_exit` skips destructors and exit handlers, so the child's copy of the listener cannot run
    // its cleanup and remove the socket file the parent still uses. Codes 2 and 3 tell a failed
    // connection or write from a wrong reply.
    if (!stream || !stream->write_all("from child").has_value()) ::_exit(2);
    std::string reply(16, '\0');
    auto n = stream->read(std::as_writable_bytes(std::span(reply)));
    ::_exit(n && reply.substr(0, *n) == "to child" ? 0 : 3);
  }
  ChildGuard guard{child};

  auto local = LocalStream::connect("fork");
  ASSERT_TRUE(local.has_value()) << local.error().text();
  ASSERT_TRUE(local->write_all("from parent").has_value());

  // The two connections may arrive in either order, so the messages are collected and sorted
  // before comparing.
  std::vector<std::string> heard;
  for (int i = 0; i < 2; ++i) {
    auto accepted = listener->accept();
    ASSERT_TRUE(accepted.has_value()) << accepted.error().text();
    std::string first = read_some(*accepted);
    // Only the child waits for an answer; without one it would stay blocked in its read and not
    // exit with 0.
    if (first == "from child") {
      ASSERT_TRUE(accepted->write_all("to child").has_value());
    }
    heard.push_back(first);
  }
  std::sort(heard.begin(), heard.end());
  EXPECT_EQ(heard, (std::vector<std::string>{"from child", "from parent"}));
  int status = guard.wait();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST_F(LocalSocketTest, AnotherUsersConnectionIsClosedWithoutAByte) {
  // The child has to switch to another user id, which needs root.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  auto listener = LocalListener::bind("peers");
  ASSERT_TRUE(listener.has_value()) << listener.error().text();
  // Open the walls so only the peer check stands between the stranger and the listener.
  ::chmod(dir_.c_str(), 0711);
  ::chmod(runtime_.c_str(), 0711);
  ::chmod(listener->path().c_str(), 0666);

  // Lets the child signal that it has connected, so the stranger is known to be ahead of our own
  // client in the queue.
  int connected[2];
  ASSERT_EQ(::pipe(connected), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(connected[0]);
    // The group goes first: once the user id is dropped, the process may no longer change its
    // group.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, listener->path().c_str());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) ::_exit(3);
    char one = 1;
    if (::write(connected[1], &one, 1) != 1) ::_exit(4);
    char got;
    // Both an orderly close and a reset count as being turned away. Receiving even one byte leads
    // to exit code 5.
    ssize_t n = ::read(fd, &got, 1);
    ::_exit(n == 0 || (n < 0 && errno == ECONNRESET) ? 0 : 5);
  }
  ChildGuard guard{child};
  ::close(connected[1]);
  // The parent has closed its own write end, so a child that exits early makes this read return 0
  // and fail, not hang.
  char one;
  ASSERT_EQ(::read(connected[0], &one, 1), 1);  // the stranger waits in the backlog first
  ::close(connected[0]);
  ::chmod(dir_.c_str(), 0700);  // our own client checks the folder again

  auto own = LocalStream::connect("peers");
  ASSERT_TRUE(own.has_value()) << own.error().text();
  ASSERT_TRUE(own->write_all("mine").has_value());
  // The stranger is first in the queue, so this one call has to drop that connection and carry on
  // to ours. Hearing `mine` shows it did not return the stranger or give up.
  auto accepted = listener->accept();
  ASSERT_TRUE(accepted.has_value()) << accepted.error().text();
  EXPECT_EQ(read_some(*accepted), "mine");

  int status = guard.wait();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
}

TEST_F(LocalSocketTest, WriteTimesOutWhenThePeerStopsReading) {
  auto listener = LocalListener::bind("pair");
  ASSERT_TRUE(listener.has_value()) << listener.error().text();
  auto [server, client] = connected_pair(*listener);
  auto [recv, send] = std::move(server).split();
  send.set_write_timeout(50ms);

  // 8 MiB with nobody reading fills the buffers, so the write stalls partway and the 50 ms limit
  // ends it.
  std::string flood(8 << 20, 'x');  // far more than the socket buffers hold
  auto written = send.write_all(flood);
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().kind, ErrorKind::TimedOut);

  // Once the peer reads again, the same half goes on writing.
  std::thread drain([&client] {
    std::string buffer(1 << 16, '\0');
    // Holds the last four bytes so the marker is found even when split between reads: `xxmo`
    // followed by `re` becomes `xxmore`, trimmed to `more`.
    std::string tail;
    while (!tail.ends_with("more")) {
      auto n = client.read(bytes_of(buffer));
      if (!n || *n == 0) return;
      tail.append(buffer, 0, *n);
      if (tail.size() > 4) tail.erase(0, tail.size() - 4);
    }
  });
  // The part of the flood already sent must drain before this fits, so the short limit is replaced
  // by a generous one.
  send.set_write_timeout(kSoon);
  EXPECT_TRUE(send.write_all("more").has_value());
  // Returns once the reader has seen the marker, or has hit an error or the end of the stream.
  drain.join();
}

TEST_F(LocalSocketTest, ShutdownFromTheSendHalfWakesABlockedReader) {
  auto listener = LocalListener::bind("pair");
  ASSERT_TRUE(listener.has_value()) << listener.error().text();
  auto [server, client] = connected_pair(*listener);
  auto [recv, send] = std::move(server).split();

  std::promise<Result<std::size_t>> result;
  std::thread reader([&] {
    std::string buffer(16, '\0');
    result.set_value(recv.read(bytes_of(buffer)));
  });
  // May run before or after the reader blocks; either way its read must come back with zero bytes.
  send.shutdown();
  auto future = result.get_future();
  bool woke = future.wait_for(kSoon) == std::future_status::ready;
  if (!woke) (void)client.write_all("x");  // unblock before failing
  // The join comes before any assertion, because returning with a joinable `std::thread` would
  // terminate the process.
  reader.join();
  ASSERT_TRUE(woke);
  auto n = future.get();
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(*n, 0u);

  EXPECT_EQ(read_some(client), "");          // the peer sees the end too
  EXPECT_FALSE(send.write_all("late").has_value());  // and writing fails instead of raising
}

TEST_F(LocalSocketTest, FinishingTheSendHalfEndsOnlyThatDirection) {
  auto listener = LocalListener::bind("pair");
  ASSERT_TRUE(listener.has_value()) << listener.error().text();
  auto [server, client] = connected_pair(*listener);
  auto [recv, send] = std::move(client).split();
  ASSERT_TRUE(send.write_all("last").has_value());
  // Closes one direction. Bytes already sent are still delivered before the peer sees the end, and
  // the opposite direction stays usable, as the reply shows.
  send.finish();
  EXPECT_EQ(read_some(server), "last");
  EXPECT_EQ(read_some(server), "");  // then the end of the stream
  ASSERT_TRUE(server.write_all("reply").has_value());
  std::string buffer(16, '\0');
  auto n = recv.read(bytes_of(buffer));
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(buffer.substr(0, *n), "reply");
}

// On Linux, writing to a stream socket whose peer has closed raises SIGPIPE unless it is
// suppressed, and its default action kills the process. The write must report an ordinary error
// instead.
TEST_F(LocalSocketTest, WritingToAGonePeerFailsWithoutASignal) {
  auto listener = LocalListener::bind("pair");
  ASSERT_TRUE(listener.has_value()) << listener.error().text();
  auto [server, client] = connected_pair(*listener);
  { LocalStream gone = std::move(client); }
  // SIGPIPE would end the test process here.
  EXPECT_FALSE(server.write_all("anyone?").has_value());
}

TEST_F(LocalSocketTest, AResetConnectionReadsAsEndOfStream) {
  auto listener = LocalListener::bind("pair");
  ASSERT_TRUE(listener.has_value()) << listener.error().text();
  auto [server, client] = connected_pair(*listener);
  // Closing with unread bytes waiting resets the connection for the other end.
  ASSERT_TRUE(client.write_all("never read").has_value());
  { LocalStream gone = std::move(server); }
  std::string buffer(16, '\0');
  // A raw read would give ECONNRESET here. The stream turns that into zero bytes, so callers see a
  // peer that left with data unread as they would an ordinary close.
  auto n = client.read(bytes_of(buffer));
  ASSERT_TRUE(n.has_value()) << n.error().text();
  EXPECT_EQ(*n, 0u);
}

TEST_F(LocalSocketTest, ShutdownWakesABlockedAccept) {
  auto listener = LocalListener::bind("accept");
  ASSERT_TRUE(listener.has_value()) << listener.error().text();
  std::promise<bool> accepted;
  std::thread acceptor([&] { accepted.set_value(listener->accept().has_value()); });
  // The acceptor may not have reached `accept` yet, so the shutdown must work both for a call in
  // progress and for one that starts later.
  listener->shutdown();
  auto future = accepted.get_future();
  bool woke = future.wait_for(kSoon) == std::future_status::ready;
  // If the shutdown did not wake it, a connection gives the blocked call something to return, so
  // the join below can finish.
  if (!woke) (void)LocalStream::connect("accept");
  acceptor.join();
  ASSERT_TRUE(woke);
  EXPECT_FALSE(future.get());
  // The shutdown lasts: a later accept fails at once instead of waiting.
  EXPECT_FALSE(listener->accept().has_value());
}

}  // namespace
}  // namespace vyr::platform
