// The joining ceremony against a scripted seed holder over the in-memory endpoint.
#include "pairing/ceremony.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "base/hex.h"
#include "pairing/pair_responder.h"
#include "pairing/pairing_net_fixture.h"
#include "pairing/rendezvous.h"

namespace vyr::pairing {

// Defined in ceremony_rules_test.cpp, so both files must be linked into one test program. Without
// this declaration gtest would not find the printer here.
void PrintTo(const JoinOutcome& outcome, std::ostream* out);

namespace testing {
namespace {

// A pinned clock: step 56,666,667, 15 seconds into it.
constexpr std::uint64_t kNow = 1'700'000'025;
constexpr std::string_view kSubnet = "lab";
constexpr std::string_view kCode = "428913";

// Consecutive bytes from first, wrapping past 255: seed_of(0xa0) begins a0, a1, a2. Different
// starting values give seeds that cannot be mistaken for each other in a comparison.
SubnetSeed seed_of(std::uint8_t first) {
  SubnetSeed seed;
  for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<std::uint8_t>(first + i);
  return seed;
}

// The label is derived from the lease, so lease 3 gives "label-3". The joiner files these entries
// under its own subnet name, which the tests fill in on their expected copies.
store::RosterEntry wire_member(std::string key, std::uint64_t lease, std::optional<Json> address) {
  return {std::move(key), "",   "label-" + std::to_string(lease), "mid", std::move(address),
          "1700000000",   lease};
}

// Tests call this again to build their expected values, so it must return the same data each time.
// The order of the members counts too: one test picks members[1], the entry with lease 1. One
// member has an address and the other has none, which covers both forms.
CeremonyScript holder_script() {
  CeremonyScript script;
  script.code = std::string(kCode);
  script.seed = seed_of(0xa0);
  script.epoch = 7;
  script.members = {
      wire_member(std::string(64, 'a'), 3, Json{{"id", "x"}, {"addrs", Json::array()}}),
      wire_member(std::string(64, 'b'), 1, std::nullopt)};
  script.tombstones = {{std::string(64, 'c'), "", "1690000000"}};
  return script;
}

// What a machine already holds before it joins: another subnet and a member of it.
struct Stores {
  store::SubnetStore subnets;
  store::RosterStore roster;
};

// The held subnet has its own name, seed and epoch, and its member a key that the holder never
// sends. A join that touched either would show up in the comparison with a copy taken beforehand.
Stores held_stores() {
  Stores stores;
  const SubnetSeed other = seed_of(0x10);
  (void)stores.subnets.create("home", other, 2);
  stores.roster.members.push_back(
      {std::string(64, 'd'), "home", "desk", "m1", std::nullopt, "1600000000", 4});
  return stores;
}

class Ceremony : public PairingNetFixture {
 protected:
  // Runs one ceremony to its end and returns the outcome. The ceremony writes into the caller's
  // stores, so they have to live until run returns. The defaults describe an ordinary join; tests
  // override the code, the clock, the lag or the intro.
  JoinOutcome join(SeedHolder& holder, Stores& stores, std::string code = std::string(kCode),
                   std::uint64_t now = kNow, std::uint64_t lag = 0,
                   std::optional<Intro> intro = Intro{"desk-2", "mid-2"}) {
    // Held in the fixture and not in a local, because the connection must stay open after join
    // returns, until record_of has the holder's account.
    connection_ = connect_to(holder.ceremony_addr());
    auto ceremony = join_ceremony(connection_, joiner_->id(), std::string(kSubnet), std::move(code),
                                  stores.subnets, stores.roster, now, lag, std::move(intro));
    return run(std::move(ceremony));
  }

  // Call it after join. It waits for the holder to see the ceremony end and only then lets go of
  // the connection; the other order could lose the joiner's last messages. The number counts
  // ceremonies of one holder from 0, and each test case here uses a fresh holder.
  CeremonyRecord record_of(SeedHolder& holder, std::size_t number = 0) {
    std::optional<CeremonyRecord> record = holder.wait_ceremony(number, kSoon);
    if (!record) throw std::runtime_error("the seed holder never saw the ceremony end");
    connection_.reset();
    return *record;
  }

  // Kept until the holder has read everything: closing a connection drops what is still
  // in flight, as QUIC does.
  net::ConnectionPtr connection_;
};

// Reduces the record to message kinds in the order received, so one comparison checks both what
// the joiner sent and that it sent nothing more.
std::vector<std::string_view> names(const CeremonyRecord& record) {
  std::vector<std::string_view> out;
  for (const PairMessage& message : record.received) out.push_back(message.name());
  return out;
}

using Names = std::vector<std::string_view>;

TEST_F(Ceremony, AJoinPutsTheSeedAndTheRosterIntoTheStores) {
  SeedHolder holder(runtime_, binder(), holder_script());
  Stores stores = held_stores();
  // A copy from before the join, against which the entries already held are checked.
  const Stores before = stores;

  EXPECT_EQ(join(holder, stores), JoinOutcome::joined());

  // The new subnet is appended: "home" keeps place 0 and "lab" takes place 1.
  ASSERT_EQ(stores.subnets.subnets.size(), 2u);
  EXPECT_EQ(stores.subnets.subnets[0], before.subnets.subnets[0]);
  const store::SubnetRecord& joined = stores.subnets.subnets[1];
  EXPECT_EQ(joined.name, "lab");
  EXPECT_EQ(joined.seed_hex, hex_lower(seed_of(0xa0)));
  EXPECT_EQ(joined.epoch, 7u);
  // The last three fields are not part of what the holder scripts, so a fresh join must leave them
  // at these values.
  EXPECT_EQ(joined.prev_seed_hex, std::nullopt);
  EXPECT_EQ(joined.user, std::nullopt);
  EXPECT_FALSE(joined.hide_new_endpoints);

  // Expected are the entries already held, unchanged and first, followed by the received ones in
  // the holder's order with the local subnet name filled in.
  std::vector<store::RosterEntry> members = before.roster.members;
  for (store::RosterEntry member : holder_script().members) {
    member.subnet = "lab";
    members.push_back(member);
  }
  EXPECT_EQ(stores.roster.members, members);
  const std::vector<store::Tombstone> tombstones = {{std::string(64, 'c'), "lab", "1690000000"}};
  EXPECT_EQ(stores.roster.tombstones, tombstones);

  const CeremonyRecord record = record_of(holder);
  EXPECT_EQ(names(record), (Names{"Hello", "Spake1", "Confirm"}));
  // The step is kNow divided by 30: 56,666,667 times 30 is 1,700,000,010, which leaves 15 seconds
  // over.
  EXPECT_EQ(std::get<PairMessage::Hello>(record.received[0].kind),
            (PairMessage::Hello{"lab", 56'666'667, Intro{"desk-2", "mid-2"}}));
  EXPECT_EQ(record.joiner_tag_ok, true);
  EXPECT_TRUE(record.joiner_finished);
}

// The joiner refuses the holder's tag: it answers Abort(6, 0), ends its sending direction,
// never reveals a tag of its own, and leaves the stores alone.
TEST_F(Ceremony, AnUnconfirmedCodeAbortsWithoutAConfirm) {
  struct Case {
    const char* what;
    std::string joiner_code;
    bool wrong_tag;
  };
  // The second row shows that the code is taken byte for byte, with the blank not trimmed. The
  // third shows that the decision rests on the holder's tag: even the right code is refused when
  // the tag does not match.
  const Case cases[] = {
      {"a wrong code", "428914", false},
      {"a code with a trailing blank", std::string(kCode) + " ", false},
      {"the right code and a wrong tag", std::string(kCode), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CeremonyScript script = holder_script();
    script.wrong_tag = c.wrong_tag;
    SeedHolder holder(runtime_, binder(), script);
    Stores stores = held_stores();
    const Stores before = stores;

    EXPECT_EQ(join(holder, stores, c.joiner_code), JoinOutcome::confirmation_failed());

    const CeremonyRecord record = record_of(holder);
    // The Abort stands where the Confirm would have been, so the holder gets nothing from which to
    // check the joiner's side.
    EXPECT_EQ(names(record), (Names{"Hello", "Spake1", "Abort"}));
    EXPECT_EQ(std::get<PairMessage::Abort>(record.received[2].kind), (PairMessage::Abort{6, 0}));
    EXPECT_TRUE(record.joiner_finished);
    EXPECT_EQ(stores.subnets.subnets, before.subnets.subnets);
    EXPECT_EQ(stores.roster.members, before.roster.members);
    EXPECT_EQ(stores.roster.tombstones, before.roster.tombstones);
  }
}

// Every answer of the holder at every point that ends the ceremony: aborts by reason,
// messages of the wrong kind, Done(false) and a frame that does not decode.
TEST_F(Ceremony, EveryOtherEndLeavesTheStoresAsTheyWere) {
  // The point says which of the holder's messages is swapped for body; the earlier ones go out as
  // usual. joiner_sent is then what the joiner had sent by that time.
  struct Case {
    HolderPoint point;
    Bytes body;
    JoinOutcome expected;
    Names joiner_sent;
  };
  // These lists grow with the point reached. None ends in an Abort, because here the joiner stops
  // without answering, unlike when it refuses a tag itself.
  const Names after_hello = {"Hello"};
  const Names after_spake1 = {"Hello", "Spake1"};
  const Names after_confirm = {"Hello", "Spake1", "Confirm"};
  // Up to Done an Abort is read through the reason table. At Seed it is not: reason 6 gives
  // "expected Seed, got Abort" there, and not a failed confirmation. A message of the wrong kind
  // is refused for its kind, so the contents of the Spake2 and Seed bodies do not matter.
  const Case cases[] = {
      {HolderPoint::Announce, encode_abort(1, 30), JoinOutcome::busy(std::nullopt), after_hello},
      {HolderPoint::Announce, encode_abort(2, 30), JoinOutcome::busy(30), after_hello},
      {HolderPoint::Announce, encode_abort(3, 0), JoinOutcome::step_rejected(), after_hello},
      {HolderPoint::Announce, encode_abort(4, 77), JoinOutcome::unknown_subnet("lab"), after_hello},
      {HolderPoint::Announce, encode_abort(5, 0), JoinOutcome::confirmation_failed(), after_hello},
      {HolderPoint::Announce, encode_abort(6, 0), JoinOutcome::confirmation_failed(), after_hello},
      {HolderPoint::Announce, encode_abort(0, 0), JoinOutcome::protocol("unknown abort reason 0"),
       after_hello},
      {HolderPoint::Announce, encode_abort(9, 30), JoinOutcome::protocol("unknown abort reason 9"),
       after_hello},
      {HolderPoint::Announce, responder::encode_spake2(SpakeMsg{}, ConfirmTag{}),
       JoinOutcome::protocol("expected Announce, got Spake2"), after_hello},
      {HolderPoint::Announce, Bytes{0x08}, JoinOutcome::protocol("unknown frame tag 8"),
       after_hello},
      {HolderPoint::Spake2, encode_abort(2, 30), JoinOutcome::busy(30), after_spake1},
      {HolderPoint::Spake2, encode_abort(5, 0), JoinOutcome::confirmation_failed(), after_spake1},
      {HolderPoint::Spake2, responder::encode_announce(1),
       JoinOutcome::protocol("expected Spake2, got Announce"), after_spake1},
      {HolderPoint::Done, responder::encode_done(false), JoinOutcome::confirmation_failed(),
       after_confirm},
      {HolderPoint::Done, encode_abort(5, 0), JoinOutcome::confirmation_failed(), after_confirm},
      {HolderPoint::Done, encode_abort(3, 0), JoinOutcome::step_rejected(), after_confirm},
      {HolderPoint::Done, responder::encode_seed(seed_of(1), 1, {}, {}),
       JoinOutcome::protocol("expected Done, got Seed"), after_confirm},
      {HolderPoint::Seed, encode_abort(6, 0), JoinOutcome::protocol("expected Seed, got Abort"),
       after_confirm},
      {HolderPoint::Seed, responder::encode_done(true),
       JoinOutcome::protocol("expected Seed, got Done"), after_confirm},
  };
  for (const Case& c : cases) {
    // The rows have no label, so the trace is put together from the expected outcome and the
    // point; several rows share an outcome and differ only in the point.
    SCOPED_TRACE(c.expected.describe() + " at point " + std::to_string(int(c.point)));
    CeremonyScript script = holder_script();
    script.replace[c.point] = HolderAction::send(c.body);
    SeedHolder holder(runtime_, binder(), script);
    Stores stores = held_stores();
    const Stores before = stores;

    EXPECT_EQ(join(holder, stores), c.expected);

    const CeremonyRecord record = record_of(holder);
    EXPECT_EQ(names(record), c.joiner_sent);
    // Even at Seed, after the codes have been confirmed, nothing may be stored until the whole
    // Seed message has arrived.
    EXPECT_EQ(stores.subnets.subnets, before.subnets.subnets);
    EXPECT_EQ(stores.roster.members, before.roster.members);
    EXPECT_EQ(stores.roster.tombstones, before.roster.tombstones);
  }
}

TEST_F(Ceremony, ASubnetAlreadyHeldKeepsItsSeedAndStillMergesTheRoster) {
  SeedHolder holder(runtime_, binder(), holder_script());
  Stores stores = held_stores();
  // Seed and epoch both differ from the holder's, which are seed_of(0xa0) and 7, so overwriting
  // either would be noticed.
  const SubnetSeed mine = seed_of(0x40);
  (void)stores.subnets.create("lab", mine, 3);
  // Already known with a lease as new as the received one: stays as stored.
  stores.roster.members.push_back(
      {std::string(64, 'a'), "lab", "ours", "ours", std::nullopt, "1", 3});
  // Already struck: the received tombstone adds nothing.
  stores.roster.tombstones.push_back({std::string(64, 'c'), "lab", "earlier"});
  // Taken after the local additions, so that they count as part of what must survive.
  const Stores before = stores;

  EXPECT_EQ(join(holder, stores), JoinOutcome::joined());

  // The outcome is still joined, but the record for "lab" keeps its own seed and epoch 3.
  EXPECT_EQ(stores.subnets.subnets, before.subnets.subnets);
  std::vector<store::RosterEntry> members = before.roster.members;
  // Of the two received members only this one is new. The other has lease 3, the same as the
  // stored entry, and is therefore not newer.
  store::RosterEntry added = holder_script().members[1];
  added.subnet = "lab";
  members.push_back(added);
  EXPECT_EQ(stores.roster.members, members);
  EXPECT_EQ(stores.roster.tombstones, before.roster.tombstones);
}

TEST_F(Ceremony, TheHelloCarriesTheStepOfNowLessTheLag) {
  struct Case {
    std::uint64_t now, lag, step;
  };
  // At 59 the step is 1, and a lag of 1 takes it to 0. At 15 it is 0 already, and the lag must
  // leave it there instead of wrapping.
  const Case cases[] = {{59, 0, 1}, {59, 1, 0}, {15, 0, 0}, {15, 1, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "now " << c.now << " lag " << c.lag);
    SeedHolder holder(runtime_, binder(), holder_script());
    Stores stores;
    EXPECT_EQ(join(holder, stores, std::string(kCode), c.now, c.lag, std::nullopt),
              JoinOutcome::joined());
    const CeremonyRecord record = record_of(holder);
    ASSERT_FALSE(record.received.empty());
    // The whole Hello is compared, so this also checks that a join without an intro sends none.
    EXPECT_EQ(std::get<PairMessage::Hello>(record.received[0].kind),
              (PairMessage::Hello{"lab", c.step, std::nullopt}));
  }
}

// The ceremony has no limit of its own: a silent holder holds it until the caller's bound
// abandons it, and the stores stay as they were.
TEST_F(Ceremony, ASilentHolderIsLeftToTheCallersBound) {
  // One silence comes right after the Hello, the other after the codes are confirmed, when only
  // the Seed is still to come.
  for (HolderPoint point : {HolderPoint::Announce, HolderPoint::Seed}) {
    CeremonyScript script = holder_script();
    script.replace[point] = HolderAction::silent();
    SeedHolder holder(runtime_, binder(), script);
    Stores stores = held_stores();
    const Stores before = stores;

    // Not done through join(), because the ceremony has to be wrapped in a bound before it is run.
    net::ConnectionPtr connection = connect_to(holder.ceremony_addr());
    auto ceremony =
        join_ceremony(connection, joiner_->id(), std::string(kSubnet), std::string(kCode),
                      stores.subnets, stores.roster, kNow, 0, std::nullopt);
    auto bounded = run_bounded(200ms, std::move(ceremony));
    // An empty result means that the bound ran out; a ceremony that had ended by itself would have
    // given an outcome.
    EXPECT_EQ(run(std::move(bounded)), std::nullopt);
    EXPECT_EQ(stores.subnets.subnets, before.subnets.subnets);
    EXPECT_EQ(stores.roster.members, before.roster.members);
  }
}

TEST_F(Ceremony, AConnectionClosedUnderTheCeremonyIsATransportOutcome) {
  CeremonyScript script = holder_script();
  script.replace[HolderPoint::Announce] = HolderAction::silent();
  SeedHolder holder(runtime_, binder(), script);
  Stores stores;
  net::ConnectionPtr connection = connect_to(holder.ceremony_addr());
  // Closed before the ceremony starts, so its first step, opening a stream, is the one that fails.
  // That is why the text begins with "open_bi: ".
  connection->close(9, "gone");
  auto ceremony = join_ceremony(connection, joiner_->id(), std::string(kSubnet), std::string(kCode),
                                stores.subnets, stores.roster, kNow, 0, std::nullopt);
  const JoinOutcome outcome = run(std::move(ceremony));
  EXPECT_EQ(outcome.kind, JoinOutcome::Kind::Transport) << outcome.describe();
  EXPECT_TRUE(outcome.text.starts_with("open_bi: ")) << outcome.text;
}

}  // namespace
}  // namespace testing
}  // namespace vyr::pairing
