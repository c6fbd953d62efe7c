// The two sides of the seed-proof exchange run against each other over in-memory streams,
// each side on the run time as the host would run it, under a bound that only a side waiting
// for a frame that cannot come would reach.
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/runtime.h"
#include "net/exchange_stream.h"
#include "net/pipe_stream.h"
#include "net/proof_values.h"
#include "net/seedproofx.h"
#include "support/keys.h"

namespace vyr::net {
namespace {

using testing::key_of;
using testing::secret;

using namespace std::chrono_literals;

// Far beyond what an exchange over memory takes; reached only by a side that hangs.
constexpr auto kHangBound = 20s;

const store::VerifyingKey kDialerKey = key_of(1);
const store::VerifyingKey kAcceptorKey = key_of(2);

// The arguments are subnet, then key, while the entry stores the key first. The other fields are
// fixed, so two members made here differ only in these two.
store::RosterEntry member(std::string subnet, std::string key) {
  return store::RosterEntry{std::move(key), std::move(subnet), "desk", "m", Json(nullptr), "1", 1};
}

// What one side's hooks were handed, and a switchable policy and roster to send.
struct HookLog {
  // Each hook takes this lock. The tests set policy and to_send before a run and read the log once
  // both sides have ended, so they do not lock.
  std::mutex mutex;
  std::vector<std::string> policy_asked;  // "subnet/peer key hex", in call order
  std::vector<SubnetSet> source_asked;
  std::vector<RosterSnapshot> rosters_received;
  std::vector<SeedUpdateEntry> seeds_received;
  MemberPolicy policy = MemberPolicy::Accept;
  // The source hook hands this out whole, whatever subnets were verified, so a test can put in
  // members that should not reach the peer.
  RosterSnapshot to_send;
};

// Each lambda holds its own shared pointer to the log, so the log lives as long as any copy of the
// hooks, even after the Side is gone.
MeshSyncHooks recording_hooks(std::shared_ptr<HookLog> log) {
  return MeshSyncHooks{
      .roster_source =
          [log](const SubnetSet& verified, const Json&) {
            std::lock_guard lock(log->mutex);
            log->source_asked.push_back(verified);
            return log->to_send;
          },
      .roster_sink =
          [log](std::vector<store::RosterEntry> members, std::vector<store::Tombstone> tombstones) {
            std::lock_guard lock(log->mutex);
            log->rosters_received.push_back({std::move(members), std::move(tombstones)});
          },
      .member_policy =
          [log](std::string_view subnet, std::string_view peer) {
            std::lock_guard lock(log->mutex);
            log->policy_asked.push_back(std::string(subnet) + "/" + std::string(peer));
            return log->policy;
          },
      .entry_sink =
          [log](std::string_view name, std::span<const std::uint8_t> seed, std::uint64_t epoch) {
            std::lock_guard lock(log->mutex);
            log->seeds_received.push_back(
                {std::string(name), Bytes(seed.begin(), seed.end()), epoch});
          },
  };
}

// The first braces of a Side fill local and the second value switches the hooks off. Copies share
// one log, and a const Side still lets its log be written, since only the pointer is const.
struct Side {
  std::vector<SubnetSecret> local;
  bool with_hooks = true;
  std::shared_ptr<HookLog> log = std::make_shared<HookLog>();
};

// A side's outcome, or none at all when it hung until the bound.
using Ran = std::optional<std::optional<SubnetSet>>;

Ran finished_with(std::optional<SubnetSet> outcome) {
  // With in_place the outer optional is always filled. Building a Ran straight from nullopt would
  // give the empty outer value, which means a hang, not an exchange that ended with none.
  return Ran(std::in_place, std::move(outcome));
}

// Both sides get the same dialer and acceptor keys; only peer_key_hex depends on the side, so the
// dialer has to be given the acceptor's key and the acceptor the dialer's. A side without hooks
// gets none at all, and its log then stays empty.
ExchangeParty party_of(const Side& side, const store::VerifyingKey& peer) {
  return ExchangeParty{
      .dialer_key = kDialerKey,
      .acceptor_key = kAcceptorKey,
      .local = side.local,
      .peer_key_hex = store::pubkey_hex(peer),
      .hooks = side.with_hooks ? std::optional(recording_hooks(side.log)) : std::nullopt,
      .own_addr = Json(nullptr),
  };
}

struct Outcomes {
  Ran dialer;
  Ran acceptor;
};

class Exchange : public ::testing::Test {
 protected:
  // Each side waits on the run time from its own plain thread, as two hosts would.
  Outcomes run(const Side& dialer, const Side& acceptor) {
    auto [d, a] = memory_stream_pair();
    // The acceptor runs on a second thread because block_on for the dialer holds this one. The
    // stream is moved into the lambda, which is mutable so that it can move it on; the two sides
    // are captured by reference, which holds because this method waits for the thread before it
    // returns.
    auto acceptor_run = std::async(std::launch::async, [&, a = std::move(a)]() mutable {
      return block_on(
          runtime_, run_bounded(kHangBound,
                                seedproof_acceptor(std::move(a), party_of(acceptor, kDialerKey))));
    });
    Ran d_out = block_on(
        runtime_,
        run_bounded(kHangBound, seedproof_dialer(std::move(d), party_of(dialer, kAcceptorKey))));
    return {d_out, acceptor_run.get()};
  }

  // One run time serves both threads of a test, and gtest builds a new fixture, and so a new run
  // time, for each test.
  Runtime runtime_{2};
};

// These are built from the two keys above, and globals of one source file are initialised in the
// order they are written, so they must stay below them.
const std::string kDialerHex = store::pubkey_hex(kDialerKey);
const std::string kAcceptorHex = store::pubkey_hex(kAcceptorKey);

TEST_F(Exchange, SameSeedVerifiesBothWaysAndTradesRosters) {
  Side d{{secret("x", 1, 3)}};
  Side a{{secret("x", 1, 3)}};
  // The member d2 belongs to y, which is not proven here, so the acceptor should see d1 alone; the
  // tombstone is for x and passes.
  d.log->to_send = {{member("x", "d1"), member("y", "d2")}, {{"t", "x", "s"}}};
  a.log->to_send = {{member("x", "a1")}, {}};
  const Outcomes out = run(d, a);
  EXPECT_EQ(out.dialer, finished_with(SubnetSet{"x"}));
  EXPECT_EQ(out.acceptor, finished_with(SubnetSet{"x"}));
  // Only members of proven subnets reach the sink; no seed updates flow.
  EXPECT_EQ(a.log->rosters_received,
            (std::vector<RosterSnapshot>{{{member("x", "d1")}, {{"t", "x", "s"}}}}));
  EXPECT_EQ(d.log->rosters_received, (std::vector<RosterSnapshot>{{{member("x", "a1")}, {}}}));
  EXPECT_TRUE(a.log->seeds_received.empty());
  EXPECT_TRUE(d.log->seeds_received.empty());
  // The source was asked once, with the verified set {x}.
  EXPECT_EQ(d.log->source_asked, std::vector<SubnetSet>{{"x"}});
  EXPECT_EQ(d.log->policy_asked, std::vector<std::string>{"x/" + kAcceptorHex});
  EXPECT_EQ(a.log->policy_asked, std::vector<std::string>{"x/" + kDialerHex});
}

// One side holds seed 0x51 at epoch 8 and keeps 0x50 at epoch 7, which is all the other side has.
// They meet on epoch 7: for the side behind that is its current seed, so it verifies x, while for
// the side ahead it is only the previous one, so the peer is lagging.
TEST_F(Exchange, SideAheadSeesTheLaggingPeerAndHandsItTheNewSeed) {
  const SubnetSecret ahead = secret("x", 0x51, 8, PreviousSeed{Bytes(20, 0x50), 7});
  const SubnetSecret behind = secret("x", 0x50, 7);
  // Both directions are run because the two roles send and read in a different order, and the
  // result must not depend on who dialed.
  for (bool ahead_dials : {true, false}) {
    SCOPED_TRACE(ahead_dials ? "ahead dials" : "behind dials");
    Side up{{ahead}};
    Side down{{behind}};
    up.log->to_send = {{member("x", "u")}, {}};
    down.log->to_send = {{member("x", "b")}, {}};
    const Outcomes out = ahead_dials ? run(up, down) : run(down, up);
    // When the side behind dials, run was called with the two swapped, so the outcomes are swapped
    // back here.
    const Ran up_out = ahead_dials ? out.dialer : out.acceptor;
    const Ran down_out = ahead_dials ? out.acceptor : out.dialer;
    EXPECT_EQ(up_out, finished_with(SubnetSet{}));  // a member, but lagging
    EXPECT_EQ(down_out, finished_with(SubnetSet{"x"}));
    EXPECT_EQ(down.log->seeds_received, (std::vector<SeedUpdateEntry>{{"x", Bytes(20, 0x51), 8}}));
    EXPECT_TRUE(up.log->seeds_received.empty());
    // The lagging peer proved x, so its roster of x is kept; the side ahead verified nothing.
    EXPECT_EQ(up.log->rosters_received, (std::vector<RosterSnapshot>{{{member("x", "b")}, {}}}));
    // One element that is an empty set: the source was asked once, with nothing verified. An empty
    // vector would mean it was not asked.
    EXPECT_EQ(up.log->source_asked, std::vector<SubnetSet>{{}});
    EXPECT_EQ(down.log->rosters_received, (std::vector<RosterSnapshot>{{{member("x", "u")}, {}}}));
  }
}

struct TableCase {
  const char* name;
  std::vector<SubnetSecret> dialer_local;
  std::vector<SubnetSecret> acceptor_local;
  MemberPolicy dialer_policy = MemberPolicy::Accept;
  MemberPolicy acceptor_policy = MemberPolicy::Accept;
  bool dialer_hooks = true;
  bool acceptor_hooks = true;
  // A row that leaves an expected set out expects none, which differs from the empty set a lagging
  // peer gives.
  std::optional<SubnetSet> dialer_expected;
  std::optional<SubnetSet> acceptor_expected;
};

// Some rows need a trace. Seed 1 at epochs 3 and 4 matches on neither side, so both end with none.
// Under CurrentOnly the dialer drops a peer that matches only its previous seed, while that peer
// still verifies x. In the row without hooks the dialer's Refuse has no effect, since no policy is
// asked and the peer counts as accepted. In the last row b has seeds 2 and 3, so only a remains.
TEST_F(Exchange, OutcomeTable) {
  const SubnetSecret ahead = secret("x", 0x51, 8, PreviousSeed{Bytes(20, 0x50), 7});
  const SubnetSecret behind = secret("x", 0x50, 7);
  using enum MemberPolicy;
  // Each row names only what differs from two hooked members that accept everything.
  const TableCase cases[] = {
      {.name = "same seed under different epochs",
       .dialer_local = {secret("x", 1, 3)},
       .acceptor_local = {secret("x", 1, 4)}},
      {.name = "acceptor refuses",
       .dialer_local = {secret("x", 1, 3)},
       .acceptor_local = {secret("x", 1, 3)},
       .acceptor_policy = Refuse,
       .dialer_expected = SubnetSet{"x"}},
      {.name = "current-only against a lagging peer",
       .dialer_local = {ahead},
       .acceptor_local = {behind},
       .dialer_policy = CurrentOnly,
       .acceptor_expected = SubnetSet{"x"}},
      {.name = "no common subnet",
       .dialer_local = {secret("x", 1, 3)},
       .acceptor_local = {secret("y", 1, 3)}},
      {.name = "empty local list", .dialer_local = {}, .acceptor_local = {secret("x", 1, 3)}},
      {.name = "acceptor without hooks",
       .dialer_local = {secret("x", 1, 3)},
       .acceptor_local = {secret("x", 1, 3)},
       .acceptor_hooks = false,
       .dialer_expected = SubnetSet{"x"},
       .acceptor_expected = SubnetSet{"x"}},
      {.name = "dialer without hooks",
       .dialer_local = {secret("x", 1, 3)},
       .acceptor_local = {secret("x", 1, 3)},
       .dialer_hooks = false,
       .dialer_expected = SubnetSet{"x"},
       .acceptor_expected = SubnetSet{"x"}},
      {.name = "lagging without hooks is still a member",
       .dialer_local = {ahead},
       .acceptor_local = {behind},
       .dialer_policy = Refuse,
       .dialer_hooks = false,
       .acceptor_hooks = false,
       .dialer_expected = SubnetSet{},
       .acceptor_expected = SubnetSet{"x"}},
      {.name = "one verified, one dropped",
       .dialer_local = {secret("a", 1, 1), secret("b", 2, 1)},
       .acceptor_local = {secret("a", 1, 1), secret("b", 3, 1)},
       .dialer_expected = SubnetSet{"a"},
       .acceptor_expected = SubnetSet{"a"}},
  };
  for (const TableCase& c : cases) {
    SCOPED_TRACE(c.name);
    Side d{c.dialer_local, c.dialer_hooks};
    Side a{c.acceptor_local, c.acceptor_hooks};
    // The policy goes into the shared log before the run, where the hook reads it when it is
    // asked.
    d.log->policy = c.dialer_policy;
    a.log->policy = c.acceptor_policy;
    const Outcomes out = run(d, a);
    EXPECT_EQ(out.dialer, finished_with(c.dialer_expected));
    EXPECT_EQ(out.acceptor, finished_with(c.acceptor_expected));
    // The log of a side without hooks may hold a policy, as in the Refuse row, but no call can
    // reach it.
    if (!c.dialer_hooks) {
      EXPECT_TRUE(d.log->policy_asked.empty());
    }
  }
}

TEST_F(Exchange, PeerWithoutHooksLeavesTheOtherSidesSinksUntouched) {
  Side d{{secret("x", 1, 3)}};
  Side a{{secret("x", 1, 3)}, false};
  const Outcomes out = run(d, a);
  // Proving needs no hooks on the peer, so x is verified as usual; only the calls to the two sinks
  // are absent.
  EXPECT_EQ(out.dialer, finished_with(SubnetSet{"x"}));
  EXPECT_TRUE(d.log->rosters_received.empty());
  EXPECT_TRUE(d.log->seeds_received.empty());
}

TEST_F(Exchange, RepeatedOfferedNamesAreProvedOnceEachInByteOrder) {
  // The dialer lists b twice; its later record is the one it proves with.
  Side d{{secret("b", 9, 1), secret("a", 1, 1), secret("b", 2, 1)}};
  Side a{{secret("a", 1, 1), secret("b", 2, 1)}};
  const Outcomes out = run(d, a);
  // Had the dialer used its first record of b, seed 9 would not match the acceptor's seed 2, and b
  // would be missing from both sets.
  EXPECT_EQ(out.dialer, finished_with(SubnetSet{"a", "b"}));
  EXPECT_EQ(out.acceptor, finished_with(SubnetSet{"a", "b"}));
  // Each side classifies in the common list's order: a, then b.
  EXPECT_EQ(d.log->policy_asked,
            (std::vector<std::string>{"a/" + kAcceptorHex, "b/" + kAcceptorHex}));
  EXPECT_EQ(a.log->policy_asked, (std::vector<std::string>{"a/" + kDialerHex, "b/" + kDialerHex}));
}

// A peer that follows a script of frames: read one (and drop it), or write the given body.
struct Step {
  enum { Read, Write } kind;
  Bytes body;
};

// The script ignores what a Read brings, even the end of the stream, and stops at the first write
// that fails. It takes the steps by value, so they live in the coroutine's frame for the whole
// run.
Task<void> scripted_peer(BiStream bi, std::vector<Step> steps) {
  ExchangeStream stream(std::move(bi));
  for (const Step& step : steps) {
    if (step.kind == Step::Read) {
      auto read = stream.read_frame();
      (void)co_await std::move(read);
      continue;
    }
    auto write = stream.write_frame(step.body);
    if (!co_await std::move(write)) break;
  }
  // The send half is finished however the script ended, so a real side that reads once more sees
  // the end of the stream and does not wait until the bound.
  auto finishing = stream.finish();
  co_await std::move(finishing);
}

// The nonce is a fixed value. No script goes on to send a proof that has to match, so it plays no
// part in the outcomes.
Bytes offer_of(std::vector<std::string> names) {
  return encode_seedproof_message(SeedProofOffer{ProofNonce{}, std::move(names)});
}

TEST_F(Exchange, WrongMessageWhereProofsAreDueEndsWithNone) {
  // Five leading bytes and room for three entries of 40 bytes make 5 + 120 = 125 bytes. resize
  // keeps the first five and fills the rest with zeros.
  Bytes three_proofs = {3, 0, 0, 0, 3};
  three_proofs.resize(5 + 3 * 40, 0);
  const Bytes second_offer = offer_of({"x"});
  for (const Bytes& wrong : {second_offer, three_proofs}) {
    SCOPED_TRACE(wrong == second_offer ? "an Offer" : "Proofs with N = 3");
    // A new Side for each wrong message gives it an empty log, and both blocks below share it.
    const Side real{{secret("x", 1, 3)}};
    {
      auto [d, a] = memory_stream_pair();
      // The script mirrors an acceptor: it takes the dialer's offer, answers it, takes the
      // dialer's proofs and then sends the wrong message in place of its own proofs.
      auto peer = std::async(std::launch::async, [&, a = std::move(a)]() mutable {
        block_on(runtime_, scripted_peer(std::move(a), {{Step::Read, {}},
                                                        {Step::Write, offer_of({"x"})},
                                                        {Step::Read, {}},
                                                        {Step::Write, wrong}}));
      });
      const Ran dialer = block_on(
          runtime_,
          run_bounded(kHangBound, seedproof_dialer(std::move(d), party_of(real, kAcceptorKey))));
      peer.get();
      // This is a finished exchange with no result, so the dialer gave up by itself and did not
      // wait for the bound.
      EXPECT_EQ(dialer, finished_with(std::nullopt));
    }
    {
      auto [d, a] = memory_stream_pair();
      // Here the script dials, so it offers first and the wrong message comes right after the
      // acceptor's answer. The acceptor reads the dialer's proofs before anything else is due from
      // the script.
      auto peer = std::async(std::launch::async, [&, d = std::move(d)]() mutable {
        block_on(runtime_, scripted_peer(std::move(d), {{Step::Write, offer_of({"x"})},
                                                        {Step::Read, {}},
                                                        {Step::Write, wrong}}));
      });
      const Ran acceptor = block_on(
          runtime_,
          run_bounded(kHangBound, seedproof_acceptor(std::move(a), party_of(real, kDialerKey))));
      peer.get();
      EXPECT_EQ(acceptor, finished_with(std::nullopt));
      // The log covers the dialer's run above as well: neither role asks the policy about a peer
      // whose proofs message was not usable.
      EXPECT_TRUE(real.log->policy_asked.empty());
    }
  }
}

TEST_F(Exchange, AcceptorOfferNamingAnUnheldSubnetEndsTheDialerWithNone) {
  const Side real{{secret("x", 1, 3)}};
  auto [d, a] = memory_stream_pair();
  auto peer = std::async(std::launch::async, [&, a = std::move(a)]() mutable {
    // The answer adds q, which the dialer does not hold. The last Read takes a frame or the end of
    // the stream alike, so the script ends whether or not the dialer sends anything more.
    block_on(runtime_, scripted_peer(std::move(a), {{Step::Read, {}},
                                                    {Step::Write, offer_of({"x", "q"})},
                                                    {Step::Read, {}}}));
  });
  const Ran dialer = block_on(
      runtime_,
      run_bounded(kHangBound, seedproof_dialer(std::move(d), party_of(real, kAcceptorKey))));
  peer.get();
  EXPECT_EQ(dialer, finished_with(std::nullopt));
}

TEST(ExchangeStreamFraming, AfterARefusedLengthEveryLaterReadIsNone) {
  Runtime runtime(1);
  // Zero and one over the limit are the nearest lengths outside the accepted range, which runs
  // from 1 to the limit itself.
  for (std::uint32_t refused : {0u, kSeedProofFrameLimit + 1}) {
    SCOPED_TRACE(refused);
    auto [ours, theirs] = memory_stream_pair();
    Bytes raw;
    put_u32(raw, refused);
    put_u32(raw, 1);  // what would look like a whole frame if read from here
    put_u8(raw, 'z');
    // The bytes go straight to the send half because write_frame would not send a length over the
    // limit.
    ASSERT_TRUE(block_on(runtime, theirs.send->write_all(raw)));
    ASSERT_TRUE(block_on(runtime, theirs.send->finish()));
    ExchangeStream stream(std::move(ours));
    EXPECT_EQ(block_on(runtime, stream.read_frame()), std::nullopt);
    EXPECT_TRUE(stream.out_of_step());
    // The bytes left over, a length of 1 and then z, would parse as a frame. Getting none shows
    // that the reader stays out of step and does not start again in the middle of a body.
    EXPECT_EQ(block_on(runtime, stream.read_frame()), std::nullopt);
  }
}

TEST(ExchangeStreamFraming, OverLimitBodyIsNotSentAndTheSendHalfFinishes) {
  Runtime runtime(1);
  auto [ours, theirs] = memory_stream_pair();
  ExchangeStream stream(std::move(ours));
  const Bytes largest(kSeedProofFrameLimit, 7);
  ExchangeStream reader(std::move(theirs));
  // The reader has its own thread, so the test does not depend on the pipe holding a frame of the
  // largest size while nobody reads.
  auto read = std::async(std::launch::async, [&] {
    std::vector<std::optional<Bytes>> got;
    got.push_back(block_on(runtime, reader.read_frame()));
    got.push_back(block_on(runtime, reader.read_frame()));
    return got;
  });
  EXPECT_TRUE(block_on(runtime, stream.write_frame(largest)));
  // One byte over the limit is refused and also ends the send half. That is why the one-byte frame
  // after it fails and the reader's second read finds the end of the stream.
  EXPECT_FALSE(block_on(runtime, stream.write_frame(Bytes(kSeedProofFrameLimit + 1, 7))));
  EXPECT_FALSE(block_on(runtime, stream.write_frame(Bytes{1})));  // finished: nothing more
  const auto got = read.get();
  EXPECT_EQ(got[0], std::optional(largest));
  EXPECT_EQ(got[1], std::nullopt);  // the end of the stream, not a refused length
  // A plain end also reads as none, and only this flag tells it from a refused length.
  EXPECT_FALSE(reader.out_of_step());
}

// A roster whose encoding is over the frame limit.
RosterSnapshot oversized_roster() {
  RosterSnapshot big;
  // Each key is 64 letters and a number, so at least 65 characters, and each label has 40. That is
  // at least 105 per member and 84,000 over 800 members, while the number keeps the keys distinct.
  for (int i = 0; big.members.size() < 800; ++i) {
    big.members.push_back(member("x", std::string(64, 'a') + std::to_string(i)));
    big.members.back().label = std::string(40, 'l');
  }
  // The size is checked here, so that a shorter encoding or a higher limit shows up at once and
  // not as a puzzling failure in the tests that need an oversized roster.
  EXPECT_GT(encode_roster_snapshot(big.members, {}).size(), kSeedProofFrameLimit);
  return big;
}

// The one line that says a roster was too large to send, which nothing else would tell.
std::string skipped_line(const RosterSnapshot& roster) {
  return "ROSTER_SYNC_SKIPPED: roster snapshot for subnet x is " +
         std::to_string(encode_roster_snapshot(roster.members, roster.tombstones).size()) +
         " bytes, over the 65536-byte frame limit\n";
}

TEST_F(Exchange, OversizedRosterEndsThatSidesPhasesPromptlyOnBothSides) {
  const SubnetSecret ahead = secret("x", 0x51, 8, PreviousSeed{Bytes(20, 0x50), 7});
  const SubnetSecret behind = secret("x", 0x50, 7);
  {
    SCOPED_TRACE("the dialer's roster is too large");
    Side d{{secret("x", 1, 3)}};
    Side a{{secret("x", 1, 3)}};
    d.log->to_send = oversized_roster();
    a.log->to_send = {{member("x", "a1")}, {}};
    ::testing::internal::CaptureStderr();
    const Outcomes out = run(d, a);
    // Both sides share the process's stderr, so an exact match means that one line was printed by
    // the two together. The capture is read after run has joined both sides.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), skipped_line(d.log->to_send));
    // Proofs are settled before rosters are traded, so a roster that cannot be sent does not
    // change either outcome.
    EXPECT_EQ(out.dialer, finished_with(SubnetSet{"x"}));
    EXPECT_EQ(out.acceptor, finished_with(SubnetSet{"x"}));
    EXPECT_TRUE(a.log->rosters_received.empty());
    EXPECT_TRUE(d.log->rosters_received.empty());  // it read nothing after finishing
  }
  {
    // Here the side that cannot send its roster is also the one that needs the new seed. Finishing
    // its send half must not stop it from reading the dialer's roster and then the update.
    SCOPED_TRACE("the lagging acceptor's roster is too large");
    Side d{{ahead}};
    Side a{{behind}};
    d.log->to_send = {{member("x", "d1")}, {}};
    a.log->to_send = oversized_roster();
    ::testing::internal::CaptureStderr();
    const Outcomes out = run(d, a);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), skipped_line(a.log->to_send));
    EXPECT_EQ(out.dialer, finished_with(SubnetSet{}));
    EXPECT_EQ(out.acceptor, finished_with(SubnetSet{"x"}));
    EXPECT_TRUE(d.log->rosters_received.empty());
    EXPECT_EQ(a.log->rosters_received, (std::vector<RosterSnapshot>{{{member("x", "d1")}, {}}}));
    // The acceptor can still read after finishing its own half: the new seed arrives.
    EXPECT_EQ(a.log->seeds_received, (std::vector<SeedUpdateEntry>{{"x", Bytes(20, 0x51), 8}}));
  }
}

}  // namespace
}  // namespace vyr::net
