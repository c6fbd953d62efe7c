// The rendezvous meet against a scripted seed holder over the in-memory endpoint.
#include "pairing/meet.h"

#include <gtest/gtest.h>

#include <string>

#include "pairing/ceremony.h"
#include "pairing/pairing_net_fixture.h"
#include "pairing/rendezvous.h"

namespace vyr::pairing::testing {
namespace {

// A pinned slot, the same on both sides.
constexpr std::uint64_t kSlot = 56'666'667;
constexpr std::string_view kSubnet = "lab";
// Long enough that a probe ending early was cancelled, not timed out.
constexpr auto kLongProbeLimit = 60s;
// Short, because the silence it waits out is the point of the test.
constexpr auto kShortProbeLimit = 300ms;

using Kind = ProbeScript::Kind;

// A default script makes the holder reply with its own ceremony address; a test can set another
// address on the result.
ProbeScript answer() {
  return {};
}
ProbeScript silent() {
  return {Kind::Silent, 0, std::nullopt};
}
ProbeScript hangup() {
  return {Kind::Hangup, 0, std::nullopt};
}
// A reply of n bytes. At 4096 it still decodes to the holder's ceremony address, while 0 and 10
// bytes are too few to decode.
ProbeScript length(std::uint32_t n) {
  return {Kind::Length, n, std::nullopt};
}

// Most tests here stop at the connection and never use the code. The one that runs a ceremony must
// join with "1234".
CeremonyScript any_ceremony() {
  CeremonyScript script;
  script.code = "1234";
  return script;
}

class Meet : public PairingNetFixture {
 protected:
  // The limit applies to the single probes, so a meet in which no probe gets an answer lasts about
  // that long.
  MeetResult<net::ConnectionPtr> meet_now(std::chrono::steady_clock::duration probe_limit,
                                          std::uint64_t slot = kSlot) {
    auto meeting = meet(joiner_, std::string(kSubnet), slot, probe_limit);
    return run(std::move(meeting));
  }

  // Runs one probe without the meet around it. The identity is derived from subnet and slot alone,
  // which is how both sides arrive at the same one without having talked before.
  MeetResult<net::EndpointAddr> probe_slot(std::uint64_t slot) {
    const net::EndpointId identity =
        rendezvous_secret(rendezvous_slot_key(kSubnet, slot)).verifying_key();
    auto probing = probe_with_timeout(joiner_, identity, kLongProbeLimit);
    return run(std::move(probing));
  }
};

TEST_F(Meet, TheFirstAddressWinsAndTheOtherProbesAreCancelledAtOnce) {
  SeedHolder holder(runtime_, binder(), any_ceremony());
  // The three scripts belong to the slot before, the slot itself and the slot after, in that
  // order. Places 0, 1 and 2 in wait_probe_closes count the same way.
  holder.serve_rendezvous(kSubnet, kSlot, {silent(), answer(), silent()});

  MeetResult<net::ConnectionPtr> met = meet_now(kLongProbeLimit);
  ASSERT_TRUE(met) << met.error().text();
  // The connection must lead to the ceremony endpoint named in the reply, not to the rendezvous
  // identity that was probed.
  EXPECT_EQ((*met)->remote_id(), holder.ceremony_endpoint()->id());
  EXPECT_EQ((*met)->protocol(), net::kPairProtocol);

  // The winner closed its probe with "met"; the silent ones were dropped long before their
  // limit.
  const auto winner = holder.wait_probe_closes(1, 1, kSoon);
  ASSERT_TRUE(winner);
  EXPECT_EQ(winner->closes[0], (net::CloseInfo{net::ClosedBy::Peer, 0, "met"}));
  for (std::size_t place : {0u, 2u}) {
    const auto loser = holder.wait_probe_closes(place, 1, kSoon);
    ASSERT_TRUE(loser) << "place " << place;
    EXPECT_EQ(loser->probes, 1u);
    EXPECT_NE(loser->closes[0].reason, "met");
  }
}

TEST_F(Meet, AMetConnectionCarriesTheCeremony) {
  CeremonyScript script = any_ceremony();
  script.epoch = 11;
  SeedHolder holder(runtime_, binder(), script);
  holder.serve_rendezvous(kSubnet, kSlot, {answer(), answer(), answer()});

  MeetResult<net::ConnectionPtr> met = meet_now(kLongProbeLimit);
  ASSERT_TRUE(met) << met.error().text();
  store::SubnetStore subnets;
  store::RosterStore roster;
  // The clock is set to the start of the slot, 56,666,667 times 30 seconds, so with lag 0 the
  // Hello carries the very step that the meet used.
  auto ceremony = join_ceremony(*met, joiner_->id(), std::string(kSubnet), "1234", subnets, roster,
                                kSlot * kStepSecs, 0, std::nullopt);
  EXPECT_EQ(run(std::move(ceremony)), JoinOutcome::joined());
  ASSERT_EQ(subnets.subnets.size(), 1u);
  // Epoch 11 comes from this holder's script, so finding it shows that the Seed arrived over the
  // met connection.
  EXPECT_EQ(subnets.subnets[0].epoch, 11u);
}

TEST_F(Meet, AnAddressStillWinsAfterTheOtherProbesFailed) {
  SeedHolder holder(runtime_, binder(), any_ceremony());
  // Only the last place gives an address. The other two fail in different ways, and neither
  // failure may end the meet while a probe is still open.
  holder.serve_rendezvous(kSubnet, kSlot, {hangup(), length(4097), answer()});

  MeetResult<net::ConnectionPtr> met = meet_now(kLongProbeLimit);
  ASSERT_TRUE(met) << met.error().text();
  EXPECT_EQ((*met)->remote_id(), holder.ceremony_endpoint()->id());
}

TEST_F(Meet, AtSlotZeroTwoProbesGoToOneIdentity) {
  SeedHolder holder(runtime_, binder(), any_ceremony());
  // There is no slot before 0, so the step back stays at 0 and the first two places share one
  // identity. Place 0 therefore counts two probes, and place 2, which is slot 1, counts one.
  holder.serve_rendezvous(kSubnet, 0, {silent(), silent(), silent()});

  MeetResult<net::ConnectionPtr> met = meet_now(kShortProbeLimit, 0);
  ASSERT_FALSE(met);

  const auto slot_zero = holder.wait_probe_closes(0, 2, kSoon);
  ASSERT_TRUE(slot_zero);
  EXPECT_EQ(slot_zero->probes, 2u);
  const auto slot_one = holder.wait_probe_closes(2, 1, kSoon);
  ASSERT_TRUE(slot_one);
  EXPECT_EQ(slot_one->probes, 1u);
}

TEST_F(Meet, WhenTwoProbesFailAndTheLastTimesOutTheMeetFailsWithTheTimeOut) {
  SeedHolder holder(runtime_, binder(), any_ceremony());
  // The outer two fail quickly and the middle one runs into its limit. The error reported is that
  // of the probe that ended last, not the first one seen.
  holder.serve_rendezvous(kSubnet, kSlot, {hangup(), silent(), length(4097)});

  MeetResult<net::ConnectionPtr> met = meet_now(kShortProbeLimit);
  ASSERT_FALSE(met);
  EXPECT_EQ(met.error(), MeetError::protocol("meet probe timed out"));
  EXPECT_EQ(met.error().text(), "rendezvous meet protocol error: meet probe timed out");
}

TEST_F(Meet, AWinnerThatCannotBeConnectedGivesThatConnectError) {
  SeedHolder holder(runtime_, binder(), any_ceremony());
  const store::SigningKey nobody = store::generate_signing_key();
  ProbeScript elsewhere = answer();
  // A well-formed address for a key that nobody has bound: the probe succeeds and only the
  // connection after it fails.
  elsewhere.address = net::EndpointAddr::id_only(nobody.verifying_key());
  holder.serve_rendezvous(kSubnet, kSlot, {silent(), elsewhere, silent()});

  // With the long limit the failure cannot come from a time-out, so it must be the connect error.
  MeetResult<net::ConnectionPtr> met = meet_now(kLongProbeLimit);
  ASSERT_FALSE(met);
  // The first address settles the meet even when it leads nowhere; there is no return to the other
  // probes.
  EXPECT_EQ(met.error().kind, MeetError::Kind::Transport);
  EXPECT_TRUE(met.error().text().starts_with("rendezvous meet: connect failed: "))
      << met.error().text();
  // The probes still running were cancelled when the address came, not waited for.
  EXPECT_TRUE(holder.wait_probe_closes(0, 1, kSoon));
  EXPECT_TRUE(holder.wait_probe_closes(2, 1, kSoon));
}

TEST_F(Meet, ARendezvousIdentityNobodyServesFailsItsProbeWithAConnectError) {
  // No holder is created in this test, so nothing is bound under the slot's identity.
  MeetResult<net::EndpointAddr> probed = probe_slot(kSlot);
  ASSERT_FALSE(probed);
  EXPECT_EQ(probed.error().kind, MeetError::Kind::Transport) << probed.error().text();
}

TEST_F(Meet, AProbeReadsAReplyOfUpTo4096BytesAndRefusesALongerOne) {
  struct Case {
    ProbeScript script;
    std::optional<std::string> error;  // none: the holder's ceremony address comes back
  };
  // The limit is inclusive: 4096 bytes pass and 4097 are refused with the length in the message.
  // Replies that are too short get past the length check and fail in decoding.
  const Case cases[] = {
      {answer(), std::nullopt},
      {length(4096), std::nullopt},
      {length(4097), "meet reply too large: 4097"},
      {length(0), "decode addr: "},
      {length(10), "decode addr: "},
      // Which step meets a connection closed at once depends on the endpoint.
      {hangup(), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << "reply " << int(c.script.kind) << " of " << c.script.length);
    SeedHolder holder(runtime_, binder(), any_ceremony());
    // The probe goes to the middle identity only; giving the three places the same script keeps
    // the case independent of that.
    holder.serve_rendezvous(kSubnet, kSlot, {c.script, c.script, c.script});
    MeetResult<net::EndpointAddr> probed = probe_slot(kSlot);
    if (!c.error) {
      ASSERT_TRUE(probed) << probed.error().text();
      EXPECT_EQ(*probed, holder.ceremony_addr());
      continue;
    }
    ASSERT_FALSE(probed);
    // Once a side has answered the connection, a bad reply counts as a protocol error, whereas an
    // identity that nobody serves gives a transport error.
    EXPECT_EQ(probed.error().kind, MeetError::Kind::Protocol);
    EXPECT_TRUE(probed.error().detail.starts_with(*c.error)) << probed.error().text();
  }
}

TEST_F(Meet, ASilentAnsweringSideEndsItsProbeAtTheLimit) {
  SeedHolder holder(runtime_, binder(), any_ceremony());
  holder.serve_rendezvous(kSubnet, kSlot, {silent(), silent(), silent()});
  // Derived here because probe_slot is tied to the long limit.
  const net::EndpointId identity =
      rendezvous_secret(rendezvous_slot_key(kSubnet, kSlot)).verifying_key();
  auto probing = probe_with_timeout(joiner_, identity, kShortProbeLimit);
  MeetResult<net::EndpointAddr> probed = run(std::move(probing));
  ASSERT_FALSE(probed);
  EXPECT_EQ(probed.error(), MeetError::protocol("meet probe timed out"));
  // The holder must also see the probe close, so a probe that times out does not leave its
  // connection open. Place 1 is the slot itself.
  EXPECT_TRUE(holder.wait_probe_closes(1, 1, kSoon));
}

}  // namespace
}  // namespace vyr::pairing::testing
