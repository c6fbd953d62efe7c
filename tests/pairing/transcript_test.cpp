/*
 * Pins down the bytes behind the pairing identities and confirmation tags, then the exchange built
 * on them. The layout tests rebuild the input field by field and compare, and the binding test
 * changes one input at a time and expects another tag. The exchange tests run spake_start and
 * spake_finish against answer(), which plays the holder with SpakeSideB, first honestly and then
 * with altered messages, codes and keys.
 */
#include "pairing/transcript.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "net/hkdf.h"
#include "net/test_bytes.h"
#include "pairing/spake_side_b.h"
#include "support/bytes.h"
#include "support/keys.h"

namespace vyr::pairing {
namespace {

using vyr::testing::bytes_of;
using vyr::testing::key_of;

// The announce value has eight different bytes, so a wrong byte order would show in the layout
// tests.
CeremonyContext make_context() {
  return {"abc", 0x1122334455667788ULL, 57, key_of(1), key_of(2)};
}

// The result need not hold a curve point, since the tag only authenticates these bytes and does no
// arithmetic on them.
std::vector<std::uint8_t> msg(std::uint8_t side, std::uint8_t fill) {
  std::vector<std::uint8_t> m(33, fill);
  m[0] = side;
  return m;
}

TEST(PairingTranscript, IdentityLayout) {
  const CeremonyContext ctx = make_context();
  const Bytes id_a = pairing_id(ctx, PairingRole::Initiator);
  const Bytes id_b = pairing_id(ctx, PairingRole::Responder);
  // 22 bytes of label, then six fields with four-byte lengths: 13 + 7 + 12 + 12 + 36 + 36, which
  // makes 138.
  ASSERT_EQ(id_a.size(), 138u);
  // Same size for both roles, because both role texts have nine letters.
  ASSERT_EQ(id_b.size(), 138u);

  Bytes expected;
  // The label goes in without a length, unlike each field after it.
  put_bytes(expected, "vyr-core/pairing/id/v1");
  put_bytes(expected, std::vector<std::uint8_t>{0, 0, 0, 9});
  put_bytes(expected, "initiator");
  put_bytes(expected, std::vector<std::uint8_t>{0, 0, 0, 3, 'a', 'b', 'c'});
  put_bytes(expected,
            std::vector<std::uint8_t>{0, 0, 0, 8, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88});
  put_bytes(expected, std::vector<std::uint8_t>{0, 0, 0, 8, 0, 0, 0, 0, 0, 0, 0, 57});
  put_bytes(expected, std::vector<std::uint8_t>{0, 0, 0, 32});
  put_bytes(expected, ctx.initiator_key.bytes());
  put_bytes(expected, std::vector<std::uint8_t>{0, 0, 0, 32});
  put_bytes(expected, ctx.responder_key.bytes());
  EXPECT_EQ(id_a, expected);

  // The two identities differ only in the role text.
  for (std::size_t i = 0; i < id_a.size(); ++i) {
    // The role text starts after the 22-byte label and its 4-byte length, at 26, and its nine
    // letters end before 35.
    if (i >= 26 && i < 35) continue;
    EXPECT_EQ(id_a[i], id_b[i]) << i;
  }
  EXPECT_EQ(std::string(id_b.begin() + 26, id_b.begin() + 35), "responder");
}

TEST(PairingTranscript, TagLayout) {
  const CeremonyContext ctx = make_context();
  const auto a = msg(0x41, 0xaa), b = msg(0x42, 0xbb);
  const std::vector<std::uint8_t> key(32, 7);

  Bytes input;
  put_bytes(input, "vyr-core/pairing/confirm/v1");
  put_bytes(input, "responder");
  // Only the two messages and the subnet carry a length here; the numbers and keys have fixed
  // sizes and go in bare.
  put_field(input, a);
  put_field(input, b);
  put_field(input, std::string_view("abc"));
  put_u64(input, ctx.announce);
  put_u64(input, ctx.step);
  put_bytes(input, ctx.initiator_key.bytes());
  put_bytes(input, ctx.responder_key.bytes());
  // 27 for the label, 9 for the role, 37 for each message, 7 for the subnet, 8 for each number and
  // 32 for each key: 197.
  ASSERT_EQ(input.size(), 197u);
  EXPECT_EQ(confirm_tag(ctx, key, PairingRole::Responder, a, b), net::hmac_sha256(key, input));
}

TEST(PairingTranscript, EveryBoundValueChangesTheTag) {
  const CeremonyContext ctx = make_context();
  const auto a = msg(0x41, 0xaa), b = msg(0x42, 0xbb);
  const std::vector<std::uint8_t> key(32, 7), other_key(32, 8);
  const ConfirmTag base = confirm_tag(ctx, key, PairingRole::Responder, a, b);
  const Bytes id_base = pairing_id(ctx, PairingRole::Responder);

  struct Case {
    const char* name;
    CeremonyContext ctx;
    std::vector<std::uint8_t> key, a, b;
    PairingRole role;
    // Whether pairing_id must change too. It covers the role and the context but neither the
    // messages nor the key, so those cases say false.
    bool changes_identity;
  };
  // Edits a fresh copy each time, so a case differs from the base in that one edit.
  auto with = [&](auto edit) {
    CeremonyContext c = ctx;
    edit(c);
    return c;
  };
  const Case cases[] = {
      {"other role", ctx, key, a, b, PairingRole::Initiator, true},
      {"messages swapped", ctx, key, b, a, PairingRole::Responder, false},
      {"other key", ctx, other_key, a, b, PairingRole::Responder, false},
      {"endpoint keys swapped",
       with([](CeremonyContext& c) { std::swap(c.initiator_key, c.responder_key); }), key, a, b,
       PairingRole::Responder, true},
      {"other announce", with([](CeremonyContext& c) { c.announce ^= 1; }), key, a, b,
       PairingRole::Responder, true},
      {"other step", with([](CeremonyContext& c) { c.step += 1; }), key, a, b,
       PairingRole::Responder, true},
      {"other subnet", with([](CeremonyContext& c) { c.subnet = "abd"; }), key, a, b,
       PairingRole::Responder, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_NE(confirm_tag(c.ctx, c.key, c.role, c.a, c.b), base);
    // The base tag must also fail to verify against the changed input, not merely differ from a
    // new tag.
    EXPECT_FALSE(verify_confirm_tag(c.ctx, c.key, c.role, c.a, c.b, base));
    EXPECT_EQ(pairing_id(c.ctx, c.role) != id_base, c.changes_identity);
  }
  // The control: with nothing changed the same tag verifies, so the refusals above come from the
  // changes.
  EXPECT_TRUE(verify_confirm_tag(ctx, key, PairingRole::Responder, a, b, base));
}

// The seed holder's answer to a joiner's msg A, as a real one would compute it.
struct Answer {
  SpakeMsg msg_b;
  SpakeKey key;
  ConfirmTag tag;
};

// A fresh random scalar makes msg B and the key differ from call to call. value() throws if msg A
// is refused, which fails the test.
Answer answer(const CeremonyContext& ctx, const std::string& code, const SpakeMsg& msg_a) {
  SpakeSideB side(SpakeSideB::random_scalar(), bytes_of(code),
                  pairing_id(ctx, PairingRole::Initiator), pairing_id(ctx, PairingRole::Responder));
  Answer out{side.message(), side.finish(msg_a).value(), {}};
  // Filled in last because the tag needs both the key and msg B.
  out.tag = confirm_tag(ctx, out.key, PairingRole::Responder, msg_a, out.msg_b);
  return out;
}

TEST(PairingTranscript, ExchangeWithTheSameCodeConfirmsBothWays) {
  const CeremonyContext ctx = make_context();
  const SpakeStart start = spake_start(ctx, "493817");
  const Answer b = answer(ctx, "493817", start.msg_a);

  auto finished = spake_finish(start, b.msg_b, b.tag);
  ASSERT_TRUE(finished.has_value());
  EXPECT_EQ(finished->key, b.key);
  EXPECT_TRUE(
      verify_confirm_tag(ctx, b.key, PairingRole::Initiator, start.msg_a, b.msg_b, finished->tag));
  // The joiner's tag does not pass as the holder's, so neither side can be answered with its own
  // tag sent back.
  EXPECT_FALSE(
      verify_confirm_tag(ctx, b.key, PairingRole::Responder, start.msg_a, b.msg_b, finished->tag));
}

TEST(PairingTranscript, ConfirmationFailures) {
  const CeremonyContext ctx = make_context();
  const SpakeStart start = spake_start(ctx, "493817");
  const Answer honest = answer(ctx, "493817", start.msg_a);

  auto flipped = [&](std::size_t byte) {
    ConfirmTag t = honest.tag;
    t[byte] ^= 0x01;
    return std::vector<std::uint8_t>(t.begin(), t.end());
  };
  auto tag_vec = [](const ConfirmTag& t) { return std::vector<std::uint8_t>(t.begin(), t.end()); };
  const std::vector<std::uint8_t> msg_b(honest.msg_b.begin(), honest.msg_b.end());

  struct Case {
    const char* name;
    // Vectors instead of the fixed-size types, so that a case can have the wrong length.
    std::vector<std::uint8_t> msg_b, tag;
  };
  std::vector<Case> cases{
      {"first tag bit", msg_b, flipped(0)},
      {"last tag bit", msg_b, flipped(31)},
      {"tag 31 bytes", msg_b, {honest.tag.begin(), honest.tag.end() - 1}},
      {"tag for the joiner's role", msg_b,
       tag_vec(confirm_tag(ctx, honest.key, PairingRole::Initiator, start.msg_a, honest.msg_b))},
      {"msg B 32 bytes", {msg_b.begin() + 1, msg_b.end()}, tag_vec(honest.tag)},
  };
  std::vector<std::uint8_t> side_a = msg_b;
  // Only the side byte changes; the point and the tag stay those of the honest answer.
  side_a[0] = 0x41;
  cases.push_back({"msg B from side A", side_a, tag_vec(honest.tag)});

  // One code has a trailing blank, the other a different last digit: codes count byte for byte,
  // without trimming. Each tag is correct under its own side's key, so the mismatch lies in the
  // keys.
  for (const std::string& code : {std::string("493817 "), std::string("493818")}) {
    const Answer wrong = answer(ctx, code, start.msg_a);
    cases.push_back({"other code", {wrong.msg_b.begin(), wrong.msg_b.end()}, tag_vec(wrong.tag)});
  }
  // A relay in the middle: the seed holder sees the relay's key as the initiator's.
  CeremonyContext relayed = ctx;
  // The code is right here, but the initiator's key is part of the identities and the tag, so the
  // two ends still disagree.
  relayed.initiator_key = key_of(3);
  const Answer behind_relay = answer(relayed, "493817", start.msg_a);
  cases.push_back(
      {"relay", {behind_relay.msg_b.begin(), behind_relay.msg_b.end()}, tag_vec(behind_relay.tag)});

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case must give the same ConfirmationFailure, so a caller cannot tell a wrong code from
    // a malformed message.
    EXPECT_EQ(spake_finish(start, c.msg_b, c.tag), std::unexpected(ConfirmationFailure{}));
  }
  // The same start still accepts the honest answer after all the failed attempts, so spake_finish
  // does not use it up.
  EXPECT_TRUE(spake_finish(start, msg_b, honest.tag).has_value());
}

}  // namespace
}  // namespace vyr::pairing
