#include "pairing/rendezvous.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "base/bytes.h"
#include "base/hex.h"

namespace vyr::pairing {
namespace {

TEST(StepOf, SplitsSecondsIntoStepAndSecondsIntoIt) {
  struct Case {
    std::uint64_t secs;
    StepPosition expected;
  };
  const Case cases[] = {
      {0, {0, 0}},
      {29, {0, 29}},
      {30, {1, 0}},
      {59, {1, 29}},
      {1'700'000'015, {56'666'667, 5}},
      {UINT64_MAX, {UINT64_MAX / 30, UINT64_MAX % 30}},
  };
  for (const Case& c : cases) EXPECT_EQ(step_of(c.secs), c.expected) << c.secs;
}

// Computed outside this code base from the key's layout: SHA-256 over the 30-byte label,
// the name's length 0 as four bytes and the slot 1 as eight bytes.
TEST(RendezvousSlotKey, MatchesAKnownAnswerForTheEmptySubnetAtSlotOne) {
  EXPECT_EQ(hex_lower(rendezvous_slot_key("", 1)),
            "f5a6e986bff45521c1b5408e9e59be22b7604f878e33faf7ee5d269affd21469");
  // And the identity's secret: SHA-256 of the 33-byte identity label and that key.
  EXPECT_EQ(hex_lower(store::signing_key_bytes(rendezvous_secret(rendezvous_slot_key("", 1)))),
            "4e4f53d23a17790b0c8eac1fa75cb85d49dd7d57a84a168a38fcd35a4553a7ae");
}

TEST(RendezvousSlotKey, DependsOnTheExactNameAndTheSlot) {
  const SlotKey base = rendezvous_slot_key("home", 7);
  EXPECT_EQ(rendezvous_slot_key("home", 7), base);
  EXPECT_NE(rendezvous_slot_key("Home", 7), base);
  EXPECT_NE(rendezvous_slot_key("home ", 7), base);
  EXPECT_NE(rendezvous_slot_key("home", 8), base);
  // The length prefix keeps the name and the slot apart.
  EXPECT_NE(rendezvous_slot_key(std::string("home\0", 5), 7), base);
}

TEST(RendezvousIdentity, IsTheSameForTheSameNameAndSlotAndDiffersWithCase) {
  const auto identity = [](std::string_view subnet, std::uint64_t slot) {
    return rendezvous_secret(rendezvous_slot_key(subnet, slot)).verifying_key();
  };
  EXPECT_EQ(identity("lab", 100), identity("lab", 100));
  EXPECT_NE(identity("lab", 100), identity("Lab", 100));
  EXPECT_NE(identity("lab", 100), identity("lab", 101));
}

TEST(RendezvousWindow, HoldsThePreviousTheCurrentAndTheNextSlot) {
  const auto window = rendezvous_window("lab", 1000);
  EXPECT_EQ(window[0], rendezvous_slot_key("lab", 999));
  EXPECT_EQ(window[1], rendezvous_slot_key("lab", 1000));
  EXPECT_EQ(window[2], rendezvous_slot_key("lab", 1001));
}

TEST(RendezvousWindow, AtSlotZeroNamesSlotZeroTwice) {
  const auto window = rendezvous_window("lab", 0);
  EXPECT_EQ(window[0], rendezvous_slot_key("lab", 0));
  EXPECT_EQ(window[1], rendezvous_slot_key("lab", 0));
  EXPECT_EQ(window[2], rendezvous_slot_key("lab", 1));
}

}  // namespace
}  // namespace vyr::pairing
