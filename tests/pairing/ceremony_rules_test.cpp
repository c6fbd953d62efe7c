// The ceremony's pure rules: the abort table, the step arithmetic and the roster merge.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pairing/ceremony.h"

namespace vyr::pairing {

// gtest finds this by argument-dependent lookup, so it must sit in the namespace of JoinOutcome
// and outside the unnamed one. ceremony_test.cpp declares the same function and links against this
// definition.
void PrintTo(const JoinOutcome& outcome, std::ostream* out) {
  *out << outcome.describe();
}

namespace {

TEST(AbortOutcome, FollowsTheAbortTable) {
  struct Case {
    std::uint8_t reason;
    std::uint64_t value;
    JoinOutcome expected;
  };
  // The value counts for reason 2 alone: {1, 30} drops the 30, while {2, 0} stays busy(0) and does
  // not turn into "no time given". Numbers on both sides of the table, 0 and 7, become protocol
  // errors that quote the reason.
  const Case cases[] = {
      {1, 30, JoinOutcome::busy(std::nullopt)},
      {2, 30, JoinOutcome::busy(30)},
      {2, 0, JoinOutcome::busy(0)},
      {3, 30, JoinOutcome::step_rejected()},
      {4, 99, JoinOutcome::unknown_subnet("lab")},
      {5, 0, JoinOutcome::confirmation_failed()},
      {6, 7, JoinOutcome::confirmation_failed()},
      {0, 0, JoinOutcome::protocol("unknown abort reason 0")},
      {7, 0, JoinOutcome::protocol("unknown abort reason 7")},
      {9, 30, JoinOutcome::protocol("unknown abort reason 9")},
      {255, 0, JoinOutcome::protocol("unknown abort reason 255")},
  };
  for (const Case& c : cases) {
    // The cast matters for the failure text: a std::uint8_t would be streamed as a character.
    EXPECT_EQ(abort_outcome(c.reason, c.value, "lab"), c.expected) << int(c.reason);
  }
}

TEST(UnexpectedMessage, NamesWhatWasWantedAndWhatCame) {
  const PairMessage spake2{PairMessage::Spake2{}};
  EXPECT_EQ(unexpected_message("Announce", spake2),
            JoinOutcome::protocol("expected Announce, got Spake2"));
  // An Abort is named like any other message here and its reason is not looked up. The ceremony
  // depends on that when an Abort comes in place of the Seed.
  const PairMessage abort{PairMessage::Abort{6, 0}};
  EXPECT_EQ(unexpected_message("Seed", abort), JoinOutcome::protocol("expected Seed, got Abort"));
}

TEST(CeremonyStep, GoesBackByTheLagAndStopsAtZero) {
  struct Case {
    std::uint64_t now, lag, step;
  };
  // A step lasts 30 seconds, so now 59 is step 1 and now 60 is step 2. With lag 5 the latter would
  // be 2 - 5, which must give 0 and not wrap round as an unsigned number.
  const Case cases[] = {
      {59, 0, 1}, {59, 1, 0}, {15, 0, 0}, {15, 1, 0}, {60, 1, 1}, {60, 5, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ceremony_step(c.now, c.lag), c.step) << "now " << c.now << " lag " << c.lag;
  }
}

TEST(JoinOutcome, WireErrorsKeepTheirKindAndText) {
  EXPECT_EQ(JoinOutcome::from_wire(PairWireError::transport("read len: gone")),
            JoinOutcome::transport("read len: gone"));
  EXPECT_EQ(JoinOutcome::from_wire(PairWireError::protocol("frame truncated")),
            JoinOutcome::protocol("frame truncated"));
}

// The fields fixed here are the same in all entries, so the label shows which copy of a key
// survived a merge.
store::RosterEntry member(std::string key, std::string subnet, std::uint64_t lease,
                          std::string label = "") {
  return {std::move(key), std::move(subnet), std::move(label), "m", std::nullopt, "1", lease};
}

TEST(MergeRoster, PutsReceivedMembersAndTombstonesUnderTheLocalSubnetName) {
  store::RosterStore roster;
  roster.members.push_back(member("aa", "lab", 5, "kept"));     // as new as the received one
  roster.members.push_back(member("bb", "lab", 1, "old"));      // older: replaced
  roster.members.push_back(member("cc", "other", 0, "other"));  // another subnet: untouched
  roster.tombstones.push_back({"dd", "lab", "first"});

  merge_roster(roster, "lab",
               {member("aa", "", 5, "received"), member("bb", "", 2, "new"),
                member("ee", "", 0, "added"), member("cc", "", 0, "same key, our subnet")},
               {{"dd", "", "second"}, {"ff", "", "s"}});

  // "aa" stays because lease 5 against 5 is not newer; "bb" goes from 1 to 2 in its old place. New
  // entries follow in the order received. "cc" appears twice, since an entry is matched by key and
  // subnet together.
  const std::vector<store::RosterEntry> members = {
      member("aa", "lab", 5, "kept"),
      member("bb", "lab", 2, "new"),
      member("cc", "other", 0, "other"),
      member("ee", "lab", 0, "added"),
      member("cc", "lab", 0, "same key, our subnet"),
  };
  EXPECT_EQ(roster.members, members);
  // A tombstone already held for the same key and subnet wins, so "second" is dropped and only
  // "ff" is added.
  const std::vector<store::Tombstone> tombstones = {{"dd", "lab", "first"}, {"ff", "lab", "s"}};
  EXPECT_EQ(roster.tombstones, tombstones);
}

}  // namespace
}  // namespace vyr::pairing
