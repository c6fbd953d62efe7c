// "pair-join" through a broker and its network host, against the scripted seed holder on
// the same in-memory network: the reply and the files the join leaves in the host's home.
#include "nethost/pairjoin.h"

#include <gtest/gtest.h>

#include "nethost/host_fixture.h"
#include "pairing/pair_responder.h"
#include "pairing/seed_holder.h"
#include "store/roster.h"
#include "store/subnet.h"

namespace vyr::nethost::testing {
namespace {

using pairing::testing::CeremonyScript;
using pairing::testing::HolderAction;
using pairing::testing::HolderPoint;
using pairing::testing::SeedHolder;

// Requests from pair_join carry this code and script_with gives it to the holder by default, so
// the two sides agree unless a test passes another one.
constexpr const char* kCode = "428913";

// A body in announce_instead goes out where the holder's Announce would. A code other than kCode
// leaves the messages alone and makes the confirmation fail instead.
CeremonyScript script_with(std::optional<Bytes> announce_instead = std::nullopt,
                           std::string code = kCode) {
  CeremonyScript script;
  script.code = std::move(code);
  for (std::size_t i = 0; i < script.seed.size(); ++i) script.seed[i] = 0x40 + i;
  script.epoch = 4;
  if (announce_instead)
    script.replace[HolderPoint::Announce] = HolderAction::send(*announce_instead);
  return script;
}

// Members are built in declaration order and destroyed in reverse, so the network has to stay
// ahead of the node that is constructed from it.
class PairJoinRequest : public ::testing::Test {
 protected:
  // The returned function captures the fixture and must not outlive it. It binds on the node's own
  // network, which is how the host can reach the holder.
  pairing::testing::BindEndpoint binder() {
    return [this](const store::SigningKey& key, std::vector<std::string> protocols) {
      net::EndpointOptions options;
      options.accept_protocols = std::move(protocols);
      auto bound = network->bind(key, std::move(options));
      if (!bound) throw std::runtime_error(bound.error().text());
      return *bound;
    };
  }
  // Subnet and code are fixed, so callers vary only the address they hand over. Each call uses a
  // new client and blocks until "pair-joined" comes back.
  Json pair_join(const Json& responder) {
    auto c = node.client();
    c->send("pair-join", Json{{"subnet", "lab"}, {"code", kCode}, {"responder_addr", responder}});
    return c->wait_for("pair-joined", nullptr, 30s)["payload"];
  }

  std::shared_ptr<vyr::testing::MemoryNetwork> network = vyr::testing::MemoryNetwork::create();
  Node node{network, std::nullopt};
  // Declared after the node: its tasks end before the node's endpoint goes.
  Runtime runtime{2};
};

TEST_F(PairJoinRequest, AJoinIsAnsweredJoinedAndLeavesTheSeedAndRosterInTheHome) {
  SeedHolder holder(runtime, binder(), script_with());

  const Json reply = pair_join(net::endpoint_addr_to_json(holder.ceremony_addr()));

  EXPECT_EQ(reply, (Json{{"ok", true}, {"detail", "joined subnet 'lab'"}}));
  const auto identity = node.home.path() / "identity";
  // Loaded from disk rather than asked of the host, so the check covers what the join really
  // wrote.
  const store::SubnetStore subnets = store::SubnetStore::load_from(identity / "subnet.json");
  ASSERT_EQ(subnets.subnets.size(), 1u);
  EXPECT_EQ(subnets.subnets[0].name, "lab");
  store::RosterStore roster = store::RosterStore::load_from(identity / "roster.json");
  // Both ends of the ceremony must be listed: the host under its node id, the holder under the id
  // of its ceremony endpoint.
  EXPECT_NE(roster.find("lab", node.host->node_id_hex()), nullptr);
  EXPECT_NE(roster.find("lab", net::endpoint_id_hex(holder.ceremony_endpoint()->id())), nullptr);
  EXPECT_TRUE(std::filesystem::exists(identity / "peer-addrs.json"));
}

TEST_F(PairJoinRequest, EachFailureClassIsAnsweredWithItsClassAndDetail) {
  struct Case {
    const char* what;
    std::optional<Bytes> announce_instead;
    std::string holder_code;
    Json reply;
  };
  // Whole replies are compared, so the busy row also proves that retry_after_secs is left out
  // there. The last row replaces no message: codes 428913 and 000000 simply fail to confirm.
  const Case cases[] = {
      {"rate-limited", pairing::encode_abort(2, 30), kCode,
       Json{{"ok", false},
            {"class", "rate-limited"},
            {"retry_after_secs", 30},
            {"detail", "rate-limited \u2014 retry in 30s"}}},
      {"busy", pairing::encode_abort(1, 0), kCode,
       Json{{"ok", false},
            {"class", "rate-limited"},
            {"detail", "responder busy with another ceremony"}}},
      {"unknown subnet", pairing::encode_abort(4, 0), kCode,
       Json{{"ok", false},
            {"class", "unknown-subnet"},
            {"detail", "responder holds no subnet 'lab'"}}},
      {"clock skew", pairing::encode_abort(3, 0), kCode,
       Json{{"ok", false},
            {"class", "clock-skew"},
            {"detail", "TOTP step rejected \u2014 check this machine's clock"}}},
      {"other", pairing::responder::encode_done(true), kCode,
       Json{{"ok", false}, {"class", "other"}, {"detail", "expected Announce, got Done"}}},
      {"wrong code", std::nullopt, "000000",
       Json{{"ok", false},
            {"class", "wrong-code"},
            {"detail", "pairing confirmation failed (wrong code?)"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SeedHolder holder(runtime, binder(), script_with(c.announce_instead, c.holder_code));
    EXPECT_EQ(pair_join(net::endpoint_addr_to_json(holder.ceremony_addr())), c.reply);
  }
  // One look after the loop is enough, because the cases share one home and a seed stored by any
  // of them would still be there.
  EXPECT_FALSE(std::filesystem::exists(node.home.path() / "identity" / "subnet.json"));
}

TEST_F(PairJoinRequest, AnUnreachableSeedHolderIsNoSeedHolder) {
  // The key is freshly generated and never bound, so no endpoint on the network answers to this
  // id.
  const net::EndpointAddr nobody =
      net::EndpointAddr::id_only(store::generate_signing_key().verifying_key());

  const Json reply = pair_join(net::endpoint_addr_to_json(nobody));

  EXPECT_EQ(reply["ok"], false);
  EXPECT_EQ(reply["class"], "no-seed-holder");
  // Only the start is pinned; the rest is the text of the underlying failure.
  EXPECT_TRUE(reply["detail"].get<std::string>().starts_with("no seed-holder found: "))
      << reply.dump();
}

}  // namespace
}  // namespace vyr::nethost::testing
