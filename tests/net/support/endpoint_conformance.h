// What every endpoint implementation must do, as one value-parameterised suite. A test
// folder includes this header in exactly one source file and instantiates it with a maker
// of its factory:
//
//   INSTANTIATE_TEST_SUITE_P(Quic, EndpointConformance,
//                            ::testing::Values(vyr::testing::EndpointFactoryMaker(make_quic)));
#pragma once

#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/runtime.h"
#include "net/endpoint.h"
#include "net/lookup.h"
#include "platform/temp_dir.h"
#include "store/identity.h"

namespace vyr::testing {

// Runs each endpoint implementation through the same real loopback traffic, reaching it only
// through the abstract factory below and the net interfaces. For each test the fixture makes a new
// factory from the test parameter and a directory-backed lookup that the test's endpoints share. A
// test binds a client and usually a server, joins them with connect(), then blocks its own thread
// on coroutines run by the fixture's runtime. Endpoints bound through the fixture are recorded
// there, so TearDown closes them while the runtime still exists. The stream helpers record
// failures as test expectations and leave the comparison of bytes to the test.
class EndpointFactory {
 public:
  virtual ~EndpointFactory() = default;
  // Binds a new endpoint with this key on loopback.
  virtual net::EndpointResult<net::EndpointPtr> bind(Runtime& runtime, const store::SigningKey& key,
                                                     net::EndpointOptions options) = 0;
  // An address of `id` at which nothing answers.
  virtual net::EndpointAddr silent_addr(const net::EndpointId& id) = 0;
};
using EndpointFactoryMaker = std::function<std::unique_ptr<EndpointFactory>()>;

class EndpointConformance : public ::testing::TestWithParam<EndpointFactoryMaker> {
 protected:
  // Given as handshake_bound to each endpoint the fixture binds. The silent-address test depends
  // on it being far below its own outer limit: 300 ms against 20 s.
  static constexpr std::chrono::milliseconds kShortHandshake{300};

  void SetUp() override {
    factory_ = GetParam()();
    auto dir = platform::TempDir::create("vyr-endpoint-");
    // A fatal failure here leaves SetUp before the empty result is dereferenced. GoogleTest then
    // skips the test body but still runs TearDown, which finds no endpoints to close.
    ASSERT_TRUE(dir);
    dir_.emplace(std::move(*dir));
    lookup_ = std::make_shared<net::DirectoryLookup>(dir_->path());
  }
  void TearDown() override {
    // The test body's own connection handles are gone by now, and the runtime, a member of the
    // fixture, is still alive for whatever work closing needs.
    for (auto& e : endpoints_) e->close();
    endpoints_.clear();
  }

  // The argument decides the role: bind() accepts all three protocols, while bind({}) passes an
  // empty list, not the default, and makes an endpoint that only dials. A failed bind is recorded
  // as a test failure and returns null.
  net::EndpointPtr bind(std::vector<std::string> protocols = all_protocols()) {
    net::EndpointOptions options;
    options.accept_protocols = std::move(protocols);
    options.lookup = lookup_;
    options.handshake_bound = kShortHandshake;
    auto key = store::generate_signing_key();
    auto bound = factory_->bind(runtime_, key, std::move(options));
    EXPECT_TRUE(bound) << (bound ? "" : bound.error().text());
    if (!bound) return nullptr;
    // The fixture keeps its own handle, so an endpoint stays open until TearDown even if the test
    // lets go of its copy.
    endpoints_.push_back(*bound);
    return *bound;
  }

  static std::vector<std::string> all_protocols() {
    return {std::string(net::kMeshProtocol), std::string(net::kPairProtocol),
            std::string(net::kPairMeetProtocol)};
  }

  // Both handles are null when either the dial or the accept failed, so tests check both before
  // using them.
  struct Pair {
    net::ConnectionPtr dialer;
    net::ConnectionPtr acceptor;
  };

  // Dials `server` from `client` and accepts it there.
  Pair connect(const net::EndpointPtr& client, const net::EndpointPtr& server,
               std::string protocol) {
    // The endpoints come in as parameters, not captures: a coroutine's parameters are held in its
    // frame and so last across each suspension, while captures would live in the lambda object.
    auto run = [](net::EndpointPtr c, net::EndpointPtr s, std::string p) -> Task<Pair> {
      auto dialing = c->connect(s->local_addr(), p);
      // The dial is awaited to its end before accept is even called. An implementation must
      // therefore complete a dial while nobody is accepting, and keep the connection for the
      // accept that follows.
      auto dialed = co_await std::move(dialing);
      EXPECT_TRUE(dialed) << (dialed ? "" : dialed.error().text());
      if (!dialed) co_return Pair{};
      auto accepting = s->accept(p);
      auto accepted = co_await std::move(accepting);
      EXPECT_TRUE(accepted);
      if (!accepted) co_return Pair{};
      co_return Pair{*dialed, *accepted};
    };
    return block_on(runtime_, run(client, server, std::move(protocol)));
  }

  // Collects bytes until a read returns zero, which marks the end of the stream. A read error is
  // recorded as a failure and the bytes so far are returned. The stream is held by reference, so
  // the caller must keep it alive until the task ends.
  static Task<std::vector<std::uint8_t>> read_to_end(net::RecvStream& recv, bool slow) {
    std::vector<std::uint8_t> got;
    std::array<std::uint8_t, 8192> chunk{};
    for (int reads = 0;; ++reads) {
      auto reading = recv.read_some(chunk);
      Result<std::size_t> n = co_await std::move(reading);
      EXPECT_TRUE(n) << (n ? "" : n.error().text());
      if (!n || *n == 0) break;
      got.insert(got.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(*n));
      // Pauses after reads 0, 16, 32 and so on. For 4 MiB in chunks of at most 8192 bytes that is
      // at least 512 reads and 32 pauses, enough to let a writer get ahead of the reader.
      if (slow && reads % 16 == 0) co_await sleep_for(std::chrono::milliseconds(1));
    }
    co_return got;
  }

  // The bytes are taken by value so that they live in the coroutine frame while write_all is
  // suspended, even when the task is spawned and the caller moves on. The stream is only
  // referenced and must outlive the task. Finishing is what lets read_to_end on the other side
  // stop.
  static Task<void> write_and_finish(net::SendStream& send, std::vector<std::uint8_t> bytes) {
    auto writing = send.write_all(bytes);
    Status written = co_await std::move(writing);
    EXPECT_TRUE(written) << (written ? "" : written.error().text());
    auto finishing = send.finish();
    Status finished = co_await std::move(finishing);
    EXPECT_TRUE(finished);
  }

  // Declared first and so destroyed last: the endpoints, lookup and factory are released while the
  // runtime still exists.
  Runtime runtime_{kDefaultWorkerThreads};
  std::unique_ptr<EndpointFactory> factory_;
  std::optional<platform::TempDir> dir_;
  std::shared_ptr<net::DirectoryLookup> lookup_;
  std::vector<net::EndpointPtr> endpoints_;
};

// Byte i is seed + 31 * i + i / 4099, modulo 256. With seed 1, byte 0 is 1, byte 1 is 32 and byte
// 9 is 280 - 256 = 24. The first two terms alone would repeat every 256 bytes and hide swapped
// blocks; the division shifts the pattern every 4099 bytes, so neighbouring 8192-byte blocks
// differ.
inline std::vector<std::uint8_t> pattern_bytes(std::size_t n, std::uint8_t seed) {
  std::vector<std::uint8_t> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(seed + i * 31 + i / 4099);
  return out;
}

TEST_P(EndpointConformance, ConnectsAndAcceptsUnderEachProtocolWithBothIdsKnown) {
  auto client = bind({});
  auto server = bind();
  for (const auto& protocol : all_protocols()) {
    Pair pair = connect(client, server, protocol);
    ASSERT_TRUE(pair.dialer && pair.acceptor) << protocol;
    EXPECT_EQ(pair.dialer->protocol(), protocol);
    EXPECT_EQ(pair.acceptor->protocol(), protocol);
    EXPECT_EQ(pair.dialer->remote_id(), server->id());
    EXPECT_EQ(pair.acceptor->remote_id(), client->id());
    EXPECT_EQ(net::connection_remote_addr(*pair.dialer).id, server->id());
    // The id alone is not enough: the dialer must also be able to name at least one address of its
    // peer.
    EXPECT_FALSE(net::connection_remote_addr(*pair.dialer).addrs.empty());
  }
}

TEST_P(EndpointConformance, AProtocolThePeerDoesNotAcceptIsRefused) {
  auto client = bind({});
  auto server = bind({std::string(net::kMeshProtocol)});
  auto dial = [](net::EndpointPtr c,
                 net::EndpointAddr a) -> Task<net::EndpointResult<net::ConnectionPtr>> {
    auto dialing = c->connect(std::move(a), std::string(net::kPairProtocol));
    co_return co_await std::move(dialing);
  };
  // Nothing calls accept on the server, so the refusal has to reach the dialer without the
  // server's user taking part.
  auto dialed = block_on(runtime_, dial(client, server->local_addr()));
  ASSERT_FALSE(dialed);
  EXPECT_EQ(dialed.error().kind, net::EndpointError::Kind::Connect);
  EXPECT_TRUE(dialed.error().text().starts_with("connect failed: "));
}

TEST_P(EndpointConformance, ADialToAnAddressOfAnotherIdFails) {
  auto client = bind({});
  auto server = bind();
  auto other = store::generate_signing_key();
  net::EndpointAddr forged = server->local_addr();
  // The address still leads to a live server, but the id belongs to a key no endpoint was bound
  // with. The dial can only fail if the implementation compares the key the server proves with the
  // id that was dialled.
  forged.id = other.verifying_key();
  auto dial = [](net::EndpointPtr c,
                 net::EndpointAddr a) -> Task<net::EndpointResult<net::ConnectionPtr>> {
    auto dialing = c->connect(std::move(a), std::string(net::kMeshProtocol));
    co_return co_await std::move(dialing);
  };
  EXPECT_FALSE(block_on(runtime_, dial(client, forged)));
}

TEST_P(EndpointConformance, StreamsOpenFromEitherSideCarryBytesBothWays) {
  auto client = bind({});
  auto server = bind();
  Pair pair = connect(client, server, std::string(net::kMeshProtocol));
  ASSERT_TRUE(pair.dialer && pair.acceptor);
  auto exchange = [](net::ConnectionPtr opener, net::ConnectionPtr taker) -> Task<bool> {
    auto opening = opener->open_bidirectional();
    Result<net::BiStream> opened = co_await std::move(opening);
    if (!opened) co_return false;
    // The opener finishes its sending side before it reads the reply, so ending one direction must
    // leave the other usable.
    auto w1 = write_and_finish(*opened->send, std::vector<std::uint8_t>{'p', 'i', 'n', 'g'});
    co_await std::move(w1);
    auto accepting = taker->accept_bidirectional();
    Result<net::BiStream> taken = co_await std::move(accepting);
    if (!taken) co_return false;
    auto r1 = read_to_end(*taken->recv, false);
    std::vector<std::uint8_t> ping = co_await std::move(r1);
    auto w2 = write_and_finish(*taken->send, std::vector<std::uint8_t>{'p', 'o', 'n', 'g'});
    co_await std::move(w2);
    auto r2 = read_to_end(*opened->recv, false);
    std::vector<std::uint8_t> pong = co_await std::move(r2);
    co_return ping == std::vector<std::uint8_t>{'p', 'i', 'n', 'g'} &&
        pong == std::vector<std::uint8_t>{'p', 'o', 'n', 'g'};
  };
  EXPECT_TRUE(block_on(runtime_, exchange(pair.dialer, pair.acceptor)));
  // The same connection again with the roles swapped, so the side that accepted the connection now
  // opens the stream.
  EXPECT_TRUE(block_on(runtime_, exchange(pair.acceptor, pair.dialer)));
}

TEST_P(EndpointConformance, FourMebibytesEachWayReachASlowReaderWholeAndInOrder) {
  constexpr std::size_t kSize = 4u << 20;
  auto client = bind({});
  auto server = bind();
  Pair pair = connect(client, server, std::string(net::kMeshProtocol));
  ASSERT_TRUE(pair.dialer && pair.acceptor);
  auto run = [](net::ConnectionPtr dialer, net::ConnectionPtr acceptor) -> Task<bool> {
    auto opening = dialer->open_bidirectional();
    Result<net::BiStream> mine = co_await std::move(opening);
    if (!mine) co_return false;
    // The acceptor learns of a stream once bytes arrive on it: start writing first.
    JoinSet<void> writers(co_await asio::this_coro::executor);
    // The writes run beside the reads because a flow-controlled write of 4 MiB may finish only as
    // the peer drains it; awaiting it before reading could wait for ever.
    writers.spawn(write_and_finish(*mine->send, pattern_bytes(kSize, 1)));
    auto accepting = acceptor->accept_bidirectional();
    Result<net::BiStream> theirs = co_await std::move(accepting);
    if (!theirs) co_return false;
    writers.spawn(write_and_finish(*theirs->send, pattern_bytes(kSize, 2)));
    auto r1 = read_to_end(*theirs->recv, true);
    std::vector<std::uint8_t> at_acceptor = co_await std::move(r1);
    // The dialer starts reading only after the acceptor has read everything, so the second writer
    // may be held back for that whole time and must still lose nothing.
    auto r2 = read_to_end(*mine->recv, true);
    std::vector<std::uint8_t> at_dialer = co_await std::move(r2);
    // The writers refer to the send streams of both ends, so both must be joined before those
    // locals go away.
    while (co_await writers.join_next()) {
    }
    // The seeds differ, so each byte of one direction differs from the same position in the other,
    // and mixed-up directions would fail too.
    co_return at_acceptor == pattern_bytes(kSize, 1) && at_dialer == pattern_bytes(kSize, 2);
  };
  EXPECT_TRUE(block_on(runtime_, run(pair.dialer, pair.acceptor)));
}

// Every stream answers a wait for acknowledgements: once the peer has read the bytes and
// the end, nothing of them is still only here.
TEST_P(EndpointConformance, ASendThePeerReadToItsEndIsAcknowledged) {
  auto client = bind({});
  auto server = bind();
  Pair pair = connect(client, server, std::string(net::kMeshProtocol));
  ASSERT_TRUE(pair.dialer && pair.acceptor);
  auto run = [](net::ConnectionPtr dialer, net::ConnectionPtr acceptor) -> Task<Status> {
    auto opening = dialer->open_bidirectional();
    Result<net::BiStream> mine = co_await std::move(opening);
    if (!mine) co_return std::unexpected(mine.error());
    auto w = write_and_finish(*mine->send, pattern_bytes(4096, 3));
    co_await std::move(w);
    auto accepting = acceptor->accept_bidirectional();
    Result<net::BiStream> theirs = co_await std::move(accepting);
    if (!theirs) co_return std::unexpected(theirs.error());
    auto r = read_to_end(*theirs->recv, false);
    if ((co_await std::move(r)) != pattern_bytes(4096, 3))
      co_return fail(ErrorKind::InvalidData, "the peer read other bytes");
    auto waiting = mine->send->acknowledged();
    co_return co_await std::move(waiting);
  };
  const Status acked = block_on(runtime_, run(pair.dialer, pair.acceptor));
  // GoogleTest evaluates the streamed text only when the check fails, so error() is not called on
  // a success.
  EXPECT_TRUE(acked) << acked.error().text();
}

TEST_P(EndpointConformance, ReadingPastAFinishedStreamIsUnexpectedEnd) {
  auto client = bind({});
  auto server = bind();
  Pair pair = connect(client, server, std::string(net::kMeshProtocol));
  ASSERT_TRUE(pair.dialer && pair.acceptor);
  auto run = [](net::ConnectionPtr dialer, net::ConnectionPtr acceptor) -> Task<ErrorKind> {
    auto opening = dialer->open_bidirectional();
    Result<net::BiStream> mine = co_await std::move(opening);
    if (!mine) co_return ErrorKind::Other;
    auto w = write_and_finish(*mine->send, std::vector<std::uint8_t>{1, 2, 3});
    co_await std::move(w);
    auto accepting = acceptor->accept_bidirectional();
    Result<net::BiStream> theirs = co_await std::move(accepting);
    if (!theirs) co_return ErrorKind::Other;
    // One byte more than the three that were sent, so read_exact meets the end with its buffer
    // partly filled.
    std::array<std::uint8_t, 4> four{};
    auto reading = theirs->recv->read_exact(four);
    Status read = co_await std::move(reading);
    // Other stands for a failed setup as well as for a read that wrongly succeeded; neither can
    // match the expected kind.
    co_return read ? ErrorKind::Other : read.error().kind;
  };
  EXPECT_EQ(block_on(runtime_, run(pair.dialer, pair.acceptor)), ErrorKind::UnexpectedEof);
}

TEST_P(EndpointConformance, ThePeerSeesTheCloseCodeAndReason) {
  auto client = bind({});
  auto server = bind();
  Pair pair = connect(client, server, std::string(net::kPairMeetProtocol));
  ASSERT_TRUE(pair.dialer && pair.acceptor);
  // The handle stays in the pair, so what the peer sees comes from this explicit close and not
  // from a dropped handle.
  pair.dialer->close(0, "met");
  auto wait_closed = [](net::ConnectionPtr c) -> Task<net::CloseInfo> {
    auto waiting = c->closed();
    co_return co_await std::move(waiting);
  };
  net::CloseInfo at_acceptor = block_on(runtime_, wait_closed(pair.acceptor));
  EXPECT_EQ(at_acceptor, (net::CloseInfo{net::ClosedBy::Peer, 0, "met"}));
  net::CloseInfo at_dialer = block_on(runtime_, wait_closed(pair.dialer));
  EXPECT_EQ(at_dialer.by, net::ClosedBy::Local);
  // Waiting on an already closed connection returns at once, every time.
  EXPECT_EQ(block_on(runtime_, wait_closed(pair.acceptor)), at_acceptor);
  auto open_after = [](net::ConnectionPtr c) -> Task<bool> {
    auto opening = c->open_bidirectional();
    Result<net::BiStream> opened = co_await std::move(opening);
    co_return opened.has_value();
  };
  // Tried on the side that did not call close itself: learning of the peer's close must be enough
  // to refuse new streams.
  EXPECT_FALSE(block_on(runtime_, open_after(pair.acceptor)));
}

TEST_P(EndpointConformance, ClosingWakesAParkedStreamAccept) {
  auto client = bind({});
  auto server = bind();
  Pair pair = connect(client, server, std::string(net::kMeshProtocol));
  ASSERT_TRUE(pair.dialer && pair.acceptor);
  auto run = [](net::ConnectionPtr dialer, net::ConnectionPtr acceptor) -> Task<bool> {
    JoinSet<bool> set(co_await asio::this_coro::executor);
    auto accept = [](net::ConnectionPtr c) -> Task<bool> {
      auto accepting = c->accept_bidirectional();
      Result<net::BiStream> got = co_await std::move(accepting);
      co_return got.has_value();
    };
    set.spawn(accept(acceptor));
    // Gives the spawned accept time to park. Were the close to come first, the accept would still
    // fail and the test pass, but without showing that a waiting accept is woken.
    co_await sleep_for(std::chrono::milliseconds(20));
    dialer->close(7, "done");
    std::optional<bool> accepted = co_await set.join_next();
    // The outer optional says that a task was joined, the inner bool whether it got a stream; no
    // stream was opened, so it must be false.
    co_return accepted.has_value() && !*accepted;
  };
  EXPECT_TRUE(block_on(runtime_, run(pair.dialer, pair.acceptor)));
}

TEST_P(EndpointConformance, AnIdOnlyAddressIsResolvedThroughTheLookup) {
  auto client = bind({});
  auto server = bind();
  auto dial = [](net::EndpointPtr c,
                 net::EndpointAddr a) -> Task<net::EndpointResult<net::ConnectionPtr>> {
    auto dialing = net::connect_mesh(std::move(c), std::move(a));
    co_return co_await std::move(dialing);
  };
  auto dialed = block_on(runtime_, dial(client, net::EndpointAddr::id_only(server->id())));
  ASSERT_TRUE(dialed) << dialed.error().text();
  EXPECT_EQ((*dialed)->remote_id(), server->id());
  // This key is never bound to an endpoint, so the shared lookup has no address for it and the
  // dial must fail with exactly the text below.
  auto nobody = store::generate_signing_key();
  auto missing =
      block_on(runtime_, dial(client, net::EndpointAddr::id_only(nobody.verifying_key())));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "connect failed: no direct address for " +
                                        net::endpoint_id_hex(nobody.verifying_key()));
}

TEST_P(EndpointConformance, ADialToASilentAddressFailsWithinTheHandshakeBound) {
  auto client = bind({});
  auto target = store::generate_signing_key();
  net::EndpointAddr silent = factory_->silent_addr(target.verifying_key());
  auto dial = [](net::EndpointPtr c,
                 net::EndpointAddr a) -> Task<net::EndpointResult<net::ConnectionPtr>> {
    auto dialing = net::connect_mesh(std::move(c), std::move(a));
    co_return co_await std::move(dialing);
  };
  // A generous outer bound: what is tested is that the dial ends on its own.
  auto bounded = [&]() -> Task<std::optional<net::EndpointResult<net::ConnectionPtr>>> {
    co_return co_await run_bounded(std::chrono::seconds(20), dial(client, silent));
  };
  auto outcome = block_on(runtime_, bounded());
  // An empty outer optional means the 20 s ran out; a value means the dial ended by itself, and
  // that inner result must then be an error.
  ASSERT_TRUE(outcome.has_value()) << "the dial did not end within 20 s";
  EXPECT_FALSE(*outcome);
}

TEST_P(EndpointConformance, DroppingTheLastHandleClosesTheConnection) {
  auto client = bind({});
  auto server = bind();
  Pair pair = connect(client, server, std::string(net::kMeshProtocol));
  ASSERT_TRUE(pair.dialer && pair.acceptor);
  // The client endpoint itself stays open in the fixture, so the close must come from releasing
  // the connection. A handle that an implementation kept internally must not hold it open.
  pair.dialer.reset();
  auto wait_closed = [](net::ConnectionPtr c) -> Task<net::CloseInfo> {
    auto waiting = c->closed();
    co_return co_await std::move(waiting);
  };
  // Only the side that closed is checked; the code and reason sent for a dropped handle are left
  // to the implementation.
  EXPECT_EQ(block_on(runtime_, wait_closed(pair.acceptor)).by, net::ClosedBy::Peer);
}

}  // namespace vyr::testing
