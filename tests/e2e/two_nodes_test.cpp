// Two brokers with network hosts, each in its own process with its own home, over real
// QUIC: on this machine's loopback, and (POSIX) across two network namespaces joined by a
// veth link. Everything is driven through the broker protocol.
#include <fstream>

#include "e2e/e2e_fixture.h"
#include "store/roster.h"

namespace vyr::e2e::testing {
namespace {

using TwoNodes = OverLink;

TEST_P(TwoNodes, DialConnectsBothAndAStreamCarriesBytesBothWaysToItsEnd) {
  NodeFiles fa, fb;
  write_subnet(fa.home.path(), "lab", 0x10);
  write_subnet(fb.home.path(), "lab", 0x10);
  Node a(fa, place(0));
  Node b(fb, place(1));
  auto watch_a = a.client();
  auto watch_b = b.client();
  watch_a->send("net-presence-subscribe", Json{{"from_seq", 0}});
  watch_b->send("net-presence-subscribe", Json{{"from_seq", 0}});
  auto ca = a.client();
  auto cb = b.client();

  const Json dialed = dial(*ca, b.addr());
  EXPECT_EQ(dialed["remote_id_hex"], b.id());
  EXPECT_EQ(dialed["applied_now"], true);
  const Json seen_a = presence(*watch_a);
  EXPECT_EQ(seen_a["kind"], "connected");
  EXPECT_EQ(seen_a["conn_id"], dialed["conn_id"]);
  EXPECT_EQ(seen_a["remote_id_hex"], b.id());
  const Json seen_b = presence(*watch_b);
  EXPECT_EQ(seen_b["kind"], "connected");
  EXPECT_EQ(seen_b["remote_id_hex"], a.id());

  ca->send("net-stream-open", Json{{"conn_id", dialed["conn_id"]}});
  const std::uint64_t mine =
      ca->wait_for("net-stream-opened")["payload"]["stream_id"].get<std::uint64_t>();
  // The first bytes make the stream known on the far side, where a client subscribes
  // before the rest, many sends of every byte value, must arrive whole and in order.
  const std::string first = "hello ";
  send_bytes(*ca, mine, first);
  const Json theirs = peer_stream(*cb);
  EXPECT_EQ(theirs["remote_id_hex"], a.id());
  const std::uint64_t their_id = theirs["stream_id"].get<std::uint64_t>();
  subscribe_stream(*cb, their_id);
  subscribe_stream(*ca, mine);
  // Only once the opening bytes have come is the far side's subscription known to hold:
  // the bulk sent before then could push them out of the log.
  std::uint64_t next_seq = 0;
  std::string opening;
  while (opening.size() < first.size())
    opening += data_of(cb->next().value(), their_id, next_seq++);
  EXPECT_EQ(opening, first);
  constexpr std::size_t kSends = 48;
  constexpr std::size_t kSendBytes = 8192;
  std::string sent_there = first;
  for (std::size_t i = 0; i < kSends; ++i) {
    const std::string part = payload(kSendBytes, static_cast<unsigned>(i));
    send_bytes(*ca, mine, part);
    sent_there += part;
  }
  send_bytes(*ca, mine, "", true);
  EXPECT_EQ(opening + read_stream(*cb, their_id, next_seq), sent_there);

  const std::string sent_back = payload(100'000, 3);
  send_bytes(*cb, their_id, sent_back, true);
  EXPECT_EQ(read_stream(*ca, mine), sent_back);

  for (auto [c, id, local, remote] :
       {std::tuple{ca.get(), mine, true, b.id()}, std::tuple{cb.get(), their_id, false, a.id()}}) {
    const Json listed = streams(*c);
    ASSERT_EQ(listed.size(), 1u) << listed.dump();
    EXPECT_EQ(listed[0]["stream_id"], id);
    EXPECT_EQ(listed[0]["initiated_locally"], local);
    EXPECT_EQ(listed[0]["remote_id_hex"], remote);
    EXPECT_EQ(listed[0]["finished"], true);
  }
  EXPECT_EQ(status(*ca)["conn_count"], 1);
  EXPECT_EQ(status(*cb)["conn_count"], 1);
}

TEST_P(TwoNodes, WithoutACommonSubnetADialIsRefusedAndNothingIsRegistered) {
  NodeFiles fa, fb;
  write_subnet(fa.home.path(), "lab", 0x10);
  write_subnet(fb.home.path(), "lab", 0x90);  // the same name under another seed
  write_subnet(fb.home.path(), "work", 0x30);
  Node a(fa, place(0));
  Node b(fb, place(1));
  auto ca = a.client();
  auto cb = b.client();

  ca->send("net-dial", Json{{"addr", b.addr()}});
  EXPECT_EQ(error_of(*ca), "seed-proof failed: peer is not a subnet member");

  for (TestClient* c : {ca.get(), cb.get()}) {
    EXPECT_EQ(status(*c)["conn_count"], 0);
    EXPECT_TRUE(streams(*c).empty());
  }
  // A fresh subscriber is replayed the whole presence log: it is empty on both.
  for (TestClient* c : {ca.get(), cb.get()}) {
    c->send("net-presence-subscribe", Json{{"from_seq", 0}});
    c->send("net-status");  // answered after any replay: a barrier
    std::vector<Json> before;
    c->wait_for("net-status-reply", &before);
    EXPECT_TRUE(before.empty()) << before.front().dump();
  }
}

TEST_P(TwoNodes, PairJoinTakesTheSeedAcrossTheLinkAndTheSeedThenProvesMembership) {
  ScratchDir holder_home;
  write_subnet(holder_home.path(), "lab", 0x55, 6);
  Holder holder(holder_home.path(), place(1), "lab", "271828");
  NodeFiles fa;
  Node a(fa, place(0));
  auto c = a.client();

  c->send("pair-join",
          Json{{"subnet", "lab"}, {"code", "000000"}, {"responder_addr", holder.addr()}});
  const Json refused = c->wait_for("pair-joined")["payload"];
  EXPECT_EQ(refused["ok"], false);
  EXPECT_EQ(refused["class"], "wrong-code");
  const auto identity = fa.home.path() / "identity";
  EXPECT_TRUE(store::SubnetStore::load_from(identity / "subnet.json").subnets.empty());

  c->send("pair-join",
          Json{{"subnet", "lab"}, {"code", "271828"}, {"responder_addr", holder.addr()}});
  const Json joined = c->wait_for("pair-joined")["payload"];
  EXPECT_EQ(joined["ok"], true) << joined.dump();

  const auto subnets = store::SubnetStore::load_from(identity / "subnet.json").subnets;
  ASSERT_EQ(subnets.size(), 1u);
  EXPECT_EQ(subnets[0].name, "lab");
  EXPECT_EQ(subnets[0].seed_hex,
            store::SubnetStore::load_from(holder_home.path() / "identity" / "subnet.json")
                .subnets[0]
                .seed_hex);
  EXPECT_EQ(subnets[0].epoch, 6u);
  store::RosterStore roster = store::RosterStore::load_from(identity / "roster.json");
  EXPECT_NE(roster.find("lab", holder.id()), nullptr);
  EXPECT_NE(roster.find("lab", a.id()), nullptr);
  std::ifstream peer_addrs(identity / "peer-addrs.json");
  const std::string recorded((std::istreambuf_iterator<char>(peer_addrs)), {});
  EXPECT_NE(recorded.find(holder.id()), std::string::npos) << recorded;

  // By id alone: the node finds the holder where pairing recorded it, and the seed it
  // received is what makes the holder accept it.
  const Json dialed = dial(*c, Json{{"id", holder.id()}, {"addrs", Json::array()}});
  EXPECT_EQ(dialed["remote_id_hex"], holder.id());

  // Neither secret ever leaves the holder but through the ceremony.
  const std::string written = holder.written();
  EXPECT_EQ(written.find("271828"), std::string::npos) << written;
  EXPECT_EQ(written.find(subnets[0].seed_hex), std::string::npos) << written;
}

// With no address, a joiner looks for the holder at the subnet's rendezvous of the current
// slot; here the two share the lookup folder the rendezvous endpoints are published in.
TEST(PairJoinRendezvous, AJoinWithoutAnAddressFindsTheHolderAtTheRendezvous) {
  ScratchDir holder_home;
  write_subnet(holder_home.path(), "lab", 0x66, 2);
  NodeFiles fa;
  Holder holder(holder_home.path(), Place{}, "lab", "314159", fa.lookup.path());
  Node a(fa, Place{});
  auto c = a.client();

  c->send("pair-join", Json{{"subnet", "lab"}, {"code", "314159"}});
  const Json joined = c->wait_for("pair-joined")["payload"];

  EXPECT_EQ(joined["ok"], true) << joined.dump();
  store::RosterStore roster =
      store::RosterStore::load_from(fa.home.path() / "identity" / "roster.json");
  EXPECT_NE(roster.find("lab", holder.id()), nullptr);
}

INSTANTIATE_TEST_SUITE_P(Links, TwoNodes, links(), link_name);

}  // namespace
}  // namespace vyr::e2e::testing
