/*
 * Pins the pairing wire format by running hand-built byte strings through the decoder and encoder
 * output back through it. Small builders (`cat`, `u32`, `u64`, `field`, `raw`) assemble bodies
 * that begin with a one-byte tag; `seed_head`, `member_head` and `member_tail` supply the longer
 * roster pieces and must stay in step with the struct that `member` builds. The table tests
 * compare whole decoded values or exact error text, so rewording a message breaks them. The later
 * tests put a four-byte length in front of a body and drive the stream reader and writer over
 * in-memory streams, checking which step failed and how many bytes were taken.
 */
#include "pairing/wire.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "net/memory_stream.h"
#include "net/test_bytes.h"
#include "pairing/pair_responder.h"

namespace vyr::pairing {
namespace {

using testing::MemoryRecv;
using testing::MemorySend;
using testing::run_task;

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
Bytes u32(std::uint32_t v) {
  Bytes out;
  put_u32(out, v);
  return out;
}
Bytes u64(std::uint64_t v) {
  Bytes out;
  put_u64(out, v);
  return out;
}
// Text on the wire is a length followed by its bytes, so `field("abc")` should match `u32(3)`
// followed by a, b, c.
Bytes field(std::string_view text) {
  Bytes out;
  put_field(out, text);
  return out;
}
Bytes raw(std::size_t n, std::uint8_t fill) {
  return Bytes(n, fill);
}
// A well-formed field of length 2 with bad content: 0xc3 opens a two-byte UTF-8 sequence, but 0x28
// is not a continuation byte. The length is correct, so a decoder can reject it for its text and
// not for truncation.
const Bytes kBadUtf8 = {0, 0, 0, 2, 0xc3, 0x28};

ConfirmTag tag_of(std::uint8_t fill) {
  ConfirmTag t;
  t.fill(fill);
  return t;
}

// Everything but the key and address is fixed, and the same values are spelled out as bytes in
// `member_head` and `member_tail`. Change one side and the seed cases stop matching.
RosterEntry member(std::string pubkey, std::optional<Json> address) {
  RosterEntry e;
  e.pubkey_hex = std::move(pubkey);
  e.label = "desk";
  e.machine_id = "m1";
  e.address = std::move(address);
  e.last_seen = "1700000000";
  e.lease_epoch = 3;
  return e;
}

// One member up to its address field, for the address cases.
Bytes member_head() {
  return cat({field("aa"), field("desk"), field("m1")});
}
// What follows the address on the wire: the last-seen text, then the lease epoch as eight bytes.
Bytes member_tail() {
  return cat({field("1700000000"), u64(3)});
}
// The shortest valid seed body: 1 tag byte, 20 seed bytes and an eight-byte number make 29. Roster
// cases append their counts and entries to it.
Bytes seed_head() {
  return cat({{7}, raw(20, 0x5e), u64(9)});
}

TEST(PairWire, DecodeTable) {
  struct Case {
    const char* name;
    Bytes body;
    // The alternative held selects the check: a message means decoding must succeed, a string
    // means it must fail with that text.
    std::variant<PairMessage::Kind, std::string> expected;  // message or Protocol text
  };
  const SubnetSeed seed = [] {
    SubnetSeed s;
    s.fill(0x5e);
    return s;
  }();
  // Bytes left over after an announce are ignored, but in a hello they start the optional intro,
  // so a single extra byte there is a truncated frame. A seed may stop after its 29 bytes, yet
  // once a member count is present the tombstone count is required too. A zero-length address
  // decodes to no address, while the text `null` decodes to a JSON null. Tombstones carry a key
  // and a stamp, so the middle struct member stays empty. The 65536 limit is tested before the
  // remaining size: a claimed 65537 with no bytes behind it is out of range, not truncated.
  const Case cases[] = {
      {"empty body", {}, "frame truncated"},
      {"tag 8", {8}, "unknown frame tag 8"},
      {"tag 255", {255, 0, 0}, "unknown frame tag 255"},
      {"announce without value", {2}, "frame truncated"},
      {"announce with trailing bytes", cat({{2}, u64(0x0102030405060708), {9, 9, 9}}),
       PairMessage::Announce{0x0102030405060708}},
      {"abort", cat({{0, 6}, u64(0)}), PairMessage::Abort{6, 0}},
      {"abort short", {0, 6, 0}, "frame truncated"},
      {"done 2", {6, 2}, PairMessage::Done{true}},
      {"done 0", {6, 0}, PairMessage::Done{false}},
      {"done without flag", {6}, "frame truncated"},
      {"hello without intro", cat({{1}, field("home"), u64(57)}),
       PairMessage::Hello{"home", 57, std::nullopt}},
      {"hello with one extra byte", cat({{1}, field("home"), u64(57), {0}}), "frame truncated"},
      {"hello with intro", cat({{1}, field("home"), u64(57), field("desk"), field("m1")}),
       PairMessage::Hello{"home", 57, PairMessage::Intro{"desk", "m1"}}},
      {"hello label without machine id", cat({{1}, field("home"), u64(57), field("desk")}),
       "frame truncated"},
      {"hello subnet not utf-8", cat({{1}, kBadUtf8, u64(57)}), "subnet name not utf-8"},
      {"hello label not utf-8", cat({{1}, field("home"), u64(57), kBadUtf8, field("m1")}),
       "intro label not utf-8"},
      {"hello machine id not utf-8", cat({{1}, field("home"), u64(57), field("desk"), kBadUtf8}),
       "intro machine id not utf-8"},
      {"spake1", cat({{3}, field("abc")}), PairMessage::Spake1{{'a', 'b', 'c'}}},
      {"spake1 field of 65537", cat({{3}, u32(65537), raw(65537, 1)}), "field length out of range"},
      {"spake1 field of 65536", cat({{3}, u32(65536), raw(65536, 1)}),
       PairMessage::Spake1{raw(65536, 1)}},
      {"spake1 field longer than the body", cat({{3}, u32(4), raw(3, 1)}), "frame truncated"},
      {"spake2", cat({{4}, field("xy"), raw(32, 0xcc)}),
       PairMessage::Spake2{{'x', 'y'}, tag_of(0xcc)}},
      {"spake2 short tag", cat({{4}, field("xy"), raw(31, 0xcc)}), "frame truncated"},
      {"confirm", cat({{5}, raw(32, 0xdd)}), PairMessage::Confirm{tag_of(0xdd)}},
      {"confirm short", cat({{5}, raw(31, 0xdd)}), "frame truncated"},
      {"seed without roster", seed_head(), PairMessage::Seed{seed, 9, {}, {}}},
      {"seed short", cat({{7}, raw(20, 0x5e), raw(7, 0)}), "frame truncated"},
      {"seed with empty roster", cat({seed_head(), u32(0), u32(0)}),
       PairMessage::Seed{seed, 9, {}, {}}},
      {"seed announcing 1000 members", cat({seed_head(), u32(1000)}), "frame truncated"},
      {"seed without tombstone count", cat({seed_head(), u32(0)}), "frame truncated"},
      {"member without address",
       cat({seed_head(), u32(1), member_head(), u32(0), member_tail(), u32(1), field("bb"),
            field("1700000001")}),
       PairMessage::Seed{seed, 9, {member("aa", std::nullopt)}, {{"bb", "", "1700000001"}}}},
      {"member with null address",
       cat({seed_head(), u32(1), member_head(), field("null"), member_tail(), u32(0)}),
       PairMessage::Seed{seed, 9, {member("aa", Json(nullptr))}, {}}},
      {"member with object address",
       cat({seed_head(), u32(1), member_head(), field(R"({"id":"x","addrs":[]})"), member_tail(),
            u32(0)}),
       PairMessage::Seed{seed, 9, {member("aa", Json::parse(R"({"id":"x","addrs":[]})"))}, {}}},
      {"member address not json",
       cat({seed_head(), u32(1), member_head(), field("{\"id\""), member_tail(), u32(0)}),
       "roster address not json"},
      {"roster pubkey not utf-8",
       cat({seed_head(), u32(1), kBadUtf8, field("desk"), field("m1"), u32(0), member_tail()}),
       "roster pubkey not utf-8"},
      {"roster label not utf-8",
       cat({seed_head(), u32(1), field("aa"), kBadUtf8, field("m1"), u32(0), member_tail()}),
       "roster label not utf-8"},
      {"roster machine_id not utf-8",
       cat({seed_head(), u32(1), field("aa"), field("desk"), kBadUtf8, u32(0), member_tail()}),
       "roster machine_id not utf-8"},
      {"roster last_seen not utf-8",
       cat({seed_head(), u32(1), member_head(), u32(0), kBadUtf8, u64(3)}),
       "roster last_seen not utf-8"},
      {"tombstone pubkey not utf-8", cat({seed_head(), u32(0), u32(1), kBadUtf8, field("1")}),
       "tombstone pubkey not utf-8"},
      {"tombstone stamp not utf-8", cat({seed_head(), u32(0), u32(1), field("bb"), kBadUtf8}),
       "tombstone stamp not utf-8"},
      {"roster field of 65537", cat({seed_head(), u32(1), u32(65537)}),
       "field length out of range"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto decoded = decode_message(c.body);
    if (const auto* text = std::get_if<std::string>(&c.expected)) {
      ASSERT_FALSE(decoded.has_value());
      // Comparing against a protocol error also fixes the category, so the same text reported as a
      // transport error would fail.
      EXPECT_EQ(decoded.error(), PairWireError::protocol(*text));
    } else {
      ASSERT_TRUE(decoded.has_value()) << decoded.error().message;
      EXPECT_EQ(decoded->kind, std::get<PairMessage::Kind>(c.expected));
    }
  }
}

// Encoders for both roles feed the one decoder. Extremes are included, such as empty strings and a
// version of `~0ULL`, which would show a 64-bit value being narrowed.
TEST(PairWire, EncodersRoundTrip) {
  const Bytes msg(33, 0x41);
  SubnetSeed seed;
  seed.fill(1);
  // One member without an address and one with a JSON object, so both forms of the optional field
  // pass through the encoder.
  const std::vector<RosterEntry> members{member("aa", std::nullopt),
                                         member("bb", Json::parse(R"({"id":"x","addrs":[1]})"))};
  const std::vector<Tombstone> tombstones{{"cc", "", "1"}};
  struct Case {
    Bytes body;
    PairMessage::Kind expected;
  };
  const Case cases[] = {
      {encode_hello("home", 7, std::nullopt), PairMessage::Hello{"home", 7, std::nullopt}},
      {encode_hello("", ~0ULL, PairMessage::Intro{"", ""}),
       PairMessage::Hello{"", ~0ULL, PairMessage::Intro{"", ""}}},
      {encode_spake1(msg), PairMessage::Spake1{msg}},
      {encode_confirm(tag_of(7)), PairMessage::Confirm{tag_of(7)}},
      {encode_abort(1, 42), PairMessage::Abort{1, 42}},
      {responder::encode_announce(5), PairMessage::Announce{5}},
      {responder::encode_spake2(msg, tag_of(9)), PairMessage::Spake2{msg, tag_of(9)}},
      {responder::encode_done(true), PairMessage::Done{true}},
      {responder::encode_seed(seed, 4, members, tombstones),
       PairMessage::Seed{seed, 4, members, tombstones}},
  };
  for (const Case& c : cases) {
    auto decoded = decode_message(c.body);
    ASSERT_TRUE(decoded.has_value()) << decoded.error().message;
    EXPECT_EQ(decoded->kind, c.expected);
  }
  // One tag byte plus a 32-byte tag value gives 33.
  EXPECT_EQ(encode_confirm(tag_of(0)).size(), 33u);
  // 1 + 20 + 8 = 29, so with both lists empty the encoder leaves out the two counts; writing them
  // as zeros would give 37.
  EXPECT_EQ(responder::encode_seed(seed, 4, {}, {}).size(), 29u);
}

TEST(PairWire, MessageNames) {
  // Indexed by the tag byte, so the order here is the wire numbering.
  const char* names[] = {"Abort",  "Hello",   "Announce", "Spake1",
                         "Spake2", "Confirm", "Done",     "Seed"};
  for (std::uint8_t tag = 0; tag < 8; ++tag) {
    Bytes body{tag};
    // Zero padding gives every kind enough bytes to decode. Zero lengths read as empty fields and
    // zero counts as empty lists; for instance, the hello gets an empty subnet, version 0 and an
    // intro of two empty strings.
    body.resize(64);
    auto decoded = decode_message(body);
    ASSERT_TRUE(decoded.has_value()) << int(tag) << decoded.error().message;
    EXPECT_EQ(decoded->name(), names[tag]);
  }
}

// The expected bytes are written out instead of built with the helpers, so a change made alike in
// encoder and decoder, which a round trip would miss, still fails here.
TEST(PairWire, GoldenAbortFrame) {
  EXPECT_EQ(encode_abort(6, 0), (Bytes{0x00, 0x06, 0, 0, 0, 0, 0, 0, 0, 0}));
  MemorySend send;
  ASSERT_TRUE(run_task(send_abort(send, 6, 0)).has_value());
  // The prefix is big-endian and counts the body alone: 1 tag + 1 code + 8 value bytes = 10, or
  // 0x0a.
  EXPECT_EQ(send.written, (Bytes{0, 0, 0, 0x0a, 0x00, 0x06, 0, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_TRUE(send.finished);
}

TEST(PairWire, SendAbortFailures) {
  MemorySend broken;
  // The length and the body go out as separate writes. Letting one through makes the body write
  // fail, which the error text confirms.
  broken.fail_after_writes = 1;
  EXPECT_EQ(run_task(send_abort(broken, 6, 0)),
            std::unexpected(PairWireError::transport("write body: stream reset by peer")));
  // After a failed write the abort returns without finishing the stream.
  EXPECT_FALSE(broken.finished);

  MemorySend unfinishable;
  // The frame itself was written, so an error while finishing is not reported to the caller.
  unfinishable.fail_finish = true;
  EXPECT_TRUE(run_task(send_abort(unfinishable, 6, 0)).has_value());
}

TEST(PairWire, FrameWriterErrors) {
  const Bytes body = encode_confirm(tag_of(1));
  MemorySend at_length;
  // With no write allowed, the failure falls on the length prefix.
  at_length.fail_after_writes = 0;
  EXPECT_EQ(run_task(write_pair_frame(at_length, body)),
            std::unexpected(PairWireError::transport("write len: stream reset by peer")));
  MemorySend ok;
  ASSERT_TRUE(run_task(write_pair_frame(ok, body)).has_value());
  EXPECT_EQ(ok.written, cat({u32(33), body}));
  // Writing a frame leaves the stream open for further frames; `send_abort` is what finishes it.
  EXPECT_FALSE(ok.finished);
}

TEST(PairWire, FrameReader) {
  struct Case {
    const char* name;
    Bytes stream;
    std::optional<PairWireError> error;
    // How far the reader may advance, which shows where it stopped as well as why.
    std::size_t consumed;
  };
  // The largest legal body: 1 tag + 4 length bytes + 65531 payload = 65536. The prefix brings the
  // stream to 65540 bytes.
  const Bytes largest = cat({u32(65536), {3}, u32(65531), raw(65531, 2)});
  // A length of 0 or 65537 is refused after the four prefix bytes, leaving the payload unread. A
  // short body is consumed as far as it goes: 4 + 2 = 6 for a claimed length of 10. An unknown tag
  // is found after the whole body is read, 4 + 1 = 5. Running out of bytes is a transport error,
  // while bad contents are a protocol error.
  const Case cases[] = {
      {"length 65536", largest, std::nullopt, 65540},
      {"length 0", cat({u32(0), {6, 1}}), PairWireError::protocol("frame length 0 out of range"),
       4},
      {"length 65537", cat({u32(65537), raw(65537, 0)}),
       PairWireError::protocol("frame length 65537 out of range"), 4},
      {"two length bytes", {0, 0}, PairWireError::transport("read len: stream finished early"), 2},
      {"body cut short", cat({u32(10), {0, 6}}),
       PairWireError::transport("read body: stream finished early"), 6},
      {"undecodable body", cat({u32(1), {9}}), PairWireError::protocol("unknown frame tag 9"), 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryRecv recv(c.stream);
    auto message = run_task(read_pair_frame(recv));
    if (c.error) {
      EXPECT_EQ(message, std::unexpected(*c.error));
    } else {
      EXPECT_TRUE(message.has_value());
    }
    // Checked on success and failure alike, so reading past the frame is caught in both.
    EXPECT_EQ(recv.consumed(), c.consumed);
  }
}

}  // namespace
}  // namespace vyr::pairing
