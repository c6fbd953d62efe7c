// The named-pipe local socket with real pipes, listeners and threads.
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "platform/local_socket.h"
#include "support/wine.h"

namespace vyr::platform {
namespace {

// The process id keeps test runs that overlap in time apart, and the counter keeps two calls
// within one run apart, so a test cannot meet a pipe left open by another even when both pass the
// same word.
std::string unique_name(std::string_view what) {
  static std::atomic<int> counter{0};
  return "vyr-test-" + std::to_string(GetCurrentProcessId()) + "-" + std::string(what) + "-" +
         std::to_string(counter++);
}

// Blocks until n bytes have come or the stream fails. A failure is recorded without ending the
// caller, and the result still has n bytes, so the caller's own comparison then fails as well.
std::string read_n(LocalStream& stream, std::size_t n) {
  std::string out(n, '\0');
  auto read = stream.read_exact(std::as_writable_bytes(std::span(out)));
  EXPECT_TRUE(read) << read.error().text();
  return out;
}

TEST(NamedPipe, TheNameMapsToThePipeFolderUnchanged) {
  EXPECT_EQ(local_socket_path("vyr-broker-42").value_or("?"), R"(\\.\pipe\vyr-broker-42)");
  struct Case {
    std::string name;
    const char* why;
  };
  // The second name is built with an explicit length of 3, since a plain literal would be cut at
  // its NUL and pass as the valid name "a".
  const Case refused[] = {
      {"", "empty"},
      {std::string("a\0b", 3), "NUL"},
      {std::string(300, 'x'), "longer than the system's pipe names"},
      {"bad \xFF", "not UTF-8"},
  };
  for (const auto& c : refused) {
    auto path = local_socket_path(c.name);
    ASSERT_FALSE(path) << c.why;
    EXPECT_EQ(path.error().kind, ErrorKind::InvalidInput) << c.why;
  }
}

TEST(NamedPipe, ClientAndListenerExchangeBytesBothWays) {
  const std::string name = unique_name("echo");
  auto listener = LocalListener::bind(name);
  ASSERT_TRUE(listener) << listener.error().text();
  // An ASSERT inside the lambda returns from the lambda only; the main thread notices through its
  // own checks on the client's side.
  std::thread server([&] {
    auto conn = listener->accept();
    ASSERT_TRUE(conn) << conn.error().text();
    std::string got = read_n(*conn, 5);
    ASSERT_TRUE(conn->write_all("re:" + got));
  });
  // The listener was bound before the thread started, so it does not matter whether this connect
  // or the server's accept runs first.
  auto client = LocalStream::connect(name);
  ASSERT_TRUE(client) << client.error().text();
  ASSERT_TRUE(client->write_all(std::string_view("hello")));
  EXPECT_EQ(read_n(*client, 8), "re:hello");
  // The connection is a local of the lambda, so once the join returns it has been destroyed and
  // its end of the pipe is closed.
  server.join();
  // The listener's side is gone: the client reads the end.
  std::byte byte{};
  // A read that fails gives 99 here, so only a successful read of zero bytes, the end of the
  // stream, passes.
  EXPECT_EQ(client->read(std::span(&byte, 1)).value_or(99), 0u);
}

TEST(NamedPipe, EveryClientGetsAnInstanceOfItsOwn) {
  const std::string name = unique_name("many");
  auto listener = LocalListener::bind(name);
  ASSERT_TRUE(listener);
  constexpr int kClients = 4;
  std::thread server([&] {
    // The connections are kept here until the last client has been accepted, so all four are open
    // at the same time before the first answer goes out.
    std::vector<LocalStream> conns;
    for (int i = 0; i < kClients; ++i) {
      auto conn = listener->accept();
      ASSERT_TRUE(conn) << conn.error().text();
      conns.push_back(std::move(*conn));
    }
    // Answer in reverse order, so no answer can reach the wrong client by luck.
    for (int i = kClients - 1; i >= 0; --i) {
      // The answer is made from what this very connection sent, so the test does not depend on
      // accepts happening in the order of the connects. The client that sent "c" must get "cc",
      // whichever index it has here.
      std::string id = read_n(conns[i], 1);
      ASSERT_TRUE(conns[i].write_all(id + id));
    }
  });
  std::vector<LocalStream> clients;
  for (int i = 0; i < kClients; ++i) {
    auto client = LocalStream::connect(name);
    ASSERT_TRUE(client) << client.error().text();
    ASSERT_TRUE(client->write_all(std::string(1, static_cast<char>('a' + i))));
    clients.push_back(std::move(*client));
  }
  for (int i = 0; i < kClients; ++i) {
    EXPECT_EQ(read_n(clients[i], 2), std::string(2, static_cast<char>('a' + i)));
  }
  server.join();
}

TEST(NamedPipe, ConnectingWhereNoListenerIsFailsAtOnce) {
  auto client = LocalStream::connect(unique_name("nobody"));
  ASSERT_FALSE(client);
  EXPECT_EQ(client.error().kind, ErrorKind::NotFound) << client.error().text();
}

TEST(NamedPipe, ShutdownWakesABlockedReaderAndABlockedAccept) {
  const std::string name = unique_name("wake");
  auto listener = LocalListener::bind(name);
  ASSERT_TRUE(listener);
  std::thread acceptor([&] {
    auto conn = listener->accept();
    ASSERT_TRUE(conn);
    // The two halves share one connection: the shutdown below is called on the sending half and
    // must end a read on the receiving half.
    auto [recv, send] = std::move(*conn).split();
    std::thread reader([&recv] {
      std::byte byte{};
      EXPECT_EQ(recv.read(std::span(&byte, 1)).value_or(99), 0u);  // woken: end of stream
    });
    // Nothing waits for the reader to be blocked first. Should the shutdown come before its read,
    // the read must still return zero bytes, so both orders end the same way.
    send.shutdown();
    reader.join();
    // A later accept blocks until the listener is shut down from another thread.
    auto next = listener->accept();
    EXPECT_FALSE(next);
  });
  auto client = LocalStream::connect(name);
  ASSERT_TRUE(client);
  // The listener's shutdown of the connection reaches this side as the end.
  std::byte byte{};
  // When this read returns, the acceptor is past its first accept, so the listener's shutdown
  // below can only meet the second one.
  EXPECT_EQ(client->read(std::span(&byte, 1)).value_or(99), 0u);
  listener->shutdown();
  acceptor.join();
}

TEST(NamedPipe, AWriteThePeerDoesNotReadTimesOut) {
  const std::string name = unique_name("stall");
  auto listener = LocalListener::bind(name);
  ASSERT_TRUE(listener);
  // Lives in the test's scope, not the thread's, so the peer stays open and unread during the
  // write. Were it dropped with the thread, the write would fail for a closed pipe instead of
  // running into its timeout.
  std::optional<LocalStream> server_side;
  std::thread acceptor([&] {
    auto conn = listener->accept();
    ASSERT_TRUE(conn);
    server_side.emplace(std::move(*conn));
  });
  auto client = LocalStream::connect(name);
  ASSERT_TRUE(client);
  // After the join the connection is accepted and stored, so the timeout below measures the
  // stalled write alone.
  acceptor.join();
  client->set_write_timeout(std::chrono::milliseconds(100));
  const std::string big(8 * 1024 * 1024, 'x');  // far beyond the pipe's buffer
  auto written = client->write_all(big);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().kind, ErrorKind::TimedOut) << written.error().text();
}

TEST(NamedPipe, ANameALiveListenerHoldsIsRefused) {
  VYR_SKIP_UNDER_WINE("first-instance refusal of named pipes (accepted but not enforced)");
  const std::string name = unique_name("taken");
  auto first = LocalListener::bind(name);
  ASSERT_TRUE(first);
  // The first listener is still in scope and holds the name; this bind must fail, not add a second
  // owner of the same pipe.
  auto second = LocalListener::bind(name);
  EXPECT_FALSE(second);
}

}  // namespace
}  // namespace vyr::platform
