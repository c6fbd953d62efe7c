// The exchange over connections of the in-memory endpoint: the dialing side opens the stream,
// the accepting side takes it, and each side knows the other by its authenticated id.
#include <future>

#include <gtest/gtest.h>

#include "base/runtime.h"
#include "net/seedproofx.h"
#include "net/support/memory_endpoint.h"
#include "support/keys.h"

namespace vyr::net {
namespace {

using vyr::testing::signing_key_of;

// The coroutine takes its arguments by value, so its frame owns them until the task ends. None
// comes back both when no connection was made and when the exchange proved nothing, and a caller
// cannot tell the two apart.
Task<std::optional<SubnetSet>> dial_and_prove(EndpointPtr client, EndpointAddr server,
                                              std::vector<SubnetSecret> local,
                                              std::optional<MeshSyncHooks> hooks) {
  auto connecting = connect_mesh(client, std::move(server));
  auto connection = co_await std::move(connecting);
  if (!connection) co_return std::nullopt;
  // The connection is a local of this frame and the exchange is awaited before the frame ends, so
  // the connection outlives its use.
  auto exchange = seedproof_exchange(*connection, client->id(), SeedProofRole::Dialer,
                                     std::move(local), std::move(hooks), Json(nullptr));
  co_return co_await std::move(exchange);
}

Task<std::optional<SubnetSet>> accept_and_prove(EndpointPtr server, std::vector<SubnetSecret> local,
                                                std::optional<MeshSyncHooks> hooks) {
  // The protocol asked for here is the one the test lists in the server's accept_protocols.
  auto accepting = server->accept(std::string(kMeshProtocol));
  auto connection = co_await std::move(accepting);
  if (!connection) co_return std::nullopt;
  auto exchange = seedproof_exchange(*connection, server->id(), SeedProofRole::Acceptor,
                                     std::move(local), std::move(hooks), Json(nullptr));
  co_return co_await std::move(exchange);
}

TEST(ExchangeOverConnections, BothSidesProveACommonSubnetAndSeedUpdatesFlow) {
  Runtime runtime(2);
  auto network = testing::MemoryNetwork::create();
  const store::SigningKey client_key = signing_key_of(3);
  const store::SigningKey server_key = signing_key_of(4);
  EndpointOptions server_options;
  server_options.accept_protocols = {std::string(kMeshProtocol)};
  auto server = network->bind(server_key, server_options);
  auto client = network->bind(client_key, EndpointOptions{});
  ASSERT_TRUE(server && client);

  // The client is ahead; the server lags and learns the new seed from it.
  const SubnetSecret ahead{"x", Bytes(20, 0x51), PreviousSeed{Bytes(20, 0x50), 7}, 8};
  // The epoch is 7 and the seed 0x50, exactly the previous record of the client, so the server
  // matches the client's old seed and not its current one.
  const SubnetSecret behind{"x", Bytes(20, 0x50), std::nullopt, 8 - 1};
  std::vector<SeedUpdateEntry> received;
  std::mutex received_mutex;
  MeshSyncHooks server_hooks;
  server_hooks.entry_sink = [&](std::string_view name, std::span<const std::uint8_t> seed,
                                std::uint64_t epoch) {
    // The name and seed arrive as views that own nothing, so both are copied before the hook
    // returns.
    std::lock_guard lock(received_mutex);
    received.push_back({std::string(name), Bytes(seed.begin(), seed.end()), epoch});
  };
  std::string peer_seen_by_server;
  server_hooks.member_policy = [&](std::string_view, std::string_view peer) {
    std::lock_guard lock(received_mutex);
    peer_seen_by_server = std::string(peer);
    return MemberPolicy::Accept;
  };

  // block_on holds its thread until the task ends, so the accepting side needs a thread of its own
  // while the dialer runs on this one.
  auto accepted = std::async(std::launch::async, [&] {
    return block_on(runtime, accept_and_prove(*server, {behind}, server_hooks));
  });
  const auto dialed =
      block_on(runtime, dial_and_prove(*client, (*server)->local_addr(), {ahead}, MeshSyncHooks{}));
  // Waiting here comes before the checks: the hooks write to locals of this test, which are read
  // below without the lock.
  const auto acceptor_outcome = accepted.get();
  // An empty set is not none: the server proved only the older seed, so it is a member with
  // nothing verified.
  EXPECT_EQ(dialed, std::optional(SubnetSet{}));
  EXPECT_EQ(acceptor_outcome, std::optional(SubnetSet{"x"}));
  EXPECT_EQ(received, (std::vector<SeedUpdateEntry>{{"x", Bytes(20, 0x51), 8}}));
  EXPECT_EQ(peer_seen_by_server, store::pubkey_hex(client_key.verifying_key()));
  (*client)->close();
  (*server)->close();
}

}  // namespace
}  // namespace vyr::net
