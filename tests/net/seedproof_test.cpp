/*
 * Checks the proofs by which two peers show each other that they hold the same seed, from key
 * derivation up to the framed messages that carry them. A seed, subnet name and epoch give a mesh
 * key; that key authenticates a transcript of both peers' keys and nonces under a role. Expected
 * values are rebuilt by hand from their parts and also held as fixed hex. The later tests cover
 * the message codec through a table of raw bodies, then the length-prefixed frames over in-memory
 * streams. No state passes between tests.
 */
#include "net/seedproof.h"

#include <expected>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/hex.h"
#include "net/hkdf.h"
#include "net/memory_stream.h"
#include "net/proof_values.h"
#include "net/test_bytes.h"
#include "support/bytes.h"
#include "support/keys.h"

namespace vyr::net {
namespace {

using testing::key_of;
using testing::nonce_of;

using testing::bytes_of;
using testing::from_hex;
using testing::MemoryRecv;
using testing::MemorySend;
using testing::run_task;

// The two keys differ from each other, and so do the two nonces. The cases that swap them depend
// on this: with equal values a swap would leave the context, and so the proof, unchanged.
ProofContext make_context() {
  return {"home", 7, key_of(1), key_of(2), nonce_of(0xd1), nonce_of(0xa2)};
}

TEST(MeshKey, DerivedWithTheLabelledInfo) {
  const auto seed = from_hex("00112233445566778899aabbccddeeff00112233");
  Bytes info;
  put_bytes(info, "vyr-core/mesh/mk/v1");
  // The name's length as four big-endian bytes, the name, then the epoch as eight big-endian
  // bytes: 16 bytes for "home" and 7.
  put_bytes(info,
            std::vector<std::uint8_t>{0, 0, 0, 4, 'h', 'o', 'm', 'e', 0, 0, 0, 0, 0, 0, 0, 7});
  MeshKey expected;
  hkdf_sha256({}, seed, info, expected);
  EXPECT_EQ(mesh_key(seed, "home", 7), expected);
  // The check above shares hkdf_sha256 with the code under test, so a change there could move both
  // sides together. The fixed hex would still catch it.
  EXPECT_EQ(hex_lower(mesh_key(seed, "home", 7)),
            "6a6a7ee02f13f1fc74cd7d854b90ecb46b75270fd24858fd44498081ca0b3ada");
}

// Seed, name and epoch each change by one character or one step while the other two stay put. The
// last line repeats the base inputs, since a key that varied by itself would pass every
// inequality.
TEST(MeshKey, EveryInputChangesTheKey) {
  const auto seed = bytes_of("seed");
  const MeshKey base = mesh_key(seed, "home", 7);
  EXPECT_NE(mesh_key(bytes_of("seee"), "home", 7), base);
  EXPECT_NE(mesh_key(seed, "homf", 7), base);
  EXPECT_NE(mesh_key(seed, "home", 8), base);
  EXPECT_NE(mesh_key({}, "home", 7), base);  // an empty seed is allowed
  EXPECT_EQ(mesh_key(seed, "home", 7), base);
}

TEST(SeedProof, KnownAnswerAndProofInput) {
  const auto seed = from_hex("00112233445566778899aabbccddeeff00112233");
  const ProofInput input =
      proof_input_new(seed, "home", 7, key_of(1), key_of(2), nonce_of(0xd1), nonce_of(0xa2));
  EXPECT_EQ(input.epoch, 7u);
  EXPECT_EQ(input.context.subnet, "home");
  EXPECT_EQ(input.mesh_key, mesh_key(seed, "home", 7));
  Bytes transcript;
  put_bytes(transcript, "vyr-core/mesh/seedproof/v1");
  // The role word is part of what is authenticated, so a dialer's proof can't be handed back as an
  // acceptor's. After it come the length-prefixed subnet, the epoch, both keys and both nonces,
  // and their order matters.
  put_bytes(transcript, "dialer");
  put_bytes(transcript, std::vector<std::uint8_t>{0, 0, 0, 4, 'h', 'o', 'm', 'e'});
  put_bytes(transcript, std::vector<std::uint8_t>{0, 0, 0, 0, 0, 0, 0, 7});
  put_bytes(transcript, key_of(1).bytes());
  put_bytes(transcript, key_of(2).bytes());
  put_bytes(transcript, nonce_of(0xd1));
  put_bytes(transcript, nonce_of(0xa2));
  const SeedProof proof = seed_proof(input.context, input.mesh_key, SeedProofRole::Dialer);
  EXPECT_EQ(proof, hmac_sha256(input.mesh_key, transcript));
  EXPECT_EQ(hex_lower(proof), "b6fa746f2a3cf4a0d9ec8c0479148eaaa035bdaf1f4ed603f76e2e3447192b80");
}

TEST(SeedProof, EveryBoundValueChangesTheProof) {
  const ProofContext ctx = make_context();
  const MeshKey key = mesh_key(bytes_of("seed"), "home", 7);
  const SeedProof base = seed_proof(ctx, key, SeedProofRole::Dialer);
  // Without this, a verifier that refused everything would pass the whole loop below.
  ASSERT_TRUE(verify_seed_proof(ctx, key, SeedProofRole::Dialer, base));

  // Edits a copy, so every case starts from the same context and differs in one respect only.
  auto with = [&](auto edit) {
    ProofContext c = ctx;
    edit(c);
    return c;
  };
  struct Case {
    const char* name;
    ProofContext ctx;
    MeshKey key;
    SeedProofRole role;
  };
  // The key and the context vary separately. "other mesh key" keeps epoch 7 in the context, while
  // "other epoch" keeps the key made for epoch 7, which shows that the transcript binds the epoch
  // itself and not just through the key.
  const Case cases[] = {
      {"acceptor role", ctx, key, SeedProofRole::Acceptor},
      {"other mesh key", ctx, mesh_key(bytes_of("seed"), "home", 8), SeedProofRole::Dialer},
      {"keys swapped", with([](ProofContext& c) { std::swap(c.dialer_key, c.acceptor_key); }), key,
       SeedProofRole::Dialer},
      {"nonces swapped", with([](ProofContext& c) { std::swap(c.dialer_nonce, c.acceptor_nonce); }),
       key, SeedProofRole::Dialer},
      {"other subnet", with([](ProofContext& c) { c.subnet = "hone"; }), key,
       SeedProofRole::Dialer},
      {"other epoch", with([](ProofContext& c) { c.epoch = 8; }), key, SeedProofRole::Dialer},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_NE(seed_proof(c.ctx, c.key, c.role), base);
    EXPECT_FALSE(verify_seed_proof(c.ctx, c.key, c.role, base));
  }
}

TEST(SeedProof, VerificationRefusesOtherLengthsAndFlippedBits) {
  const ProofContext ctx = make_context();
  const MeshKey key = mesh_key(bytes_of("seed"), "home", 7);
  const SeedProof proof = seed_proof(ctx, key, SeedProofRole::Acceptor);
  std::vector<std::uint8_t> v(proof.begin(), proof.end());
  EXPECT_TRUE(verify_seed_proof(ctx, key, SeedProofRole::Acceptor, v));
  // One byte short, then one byte long with the right proof as its prefix: neither a matching
  // prefix nor extra bytes may pass.
  EXPECT_FALSE(verify_seed_proof(ctx, key, SeedProofRole::Acceptor, {v.begin(), v.end() - 1}));
  v.push_back(0);
  EXPECT_FALSE(verify_seed_proof(ctx, key, SeedProofRole::Acceptor, v));
  // Back to the valid proof, so that the flipped bit is the only reason for the refusals below.
  v.pop_back();
  // First, middle and last of the 32 bytes, so a comparison that stopped early would be noticed.
  for (std::size_t i : {0u, 15u, 31u}) {
    std::vector<std::uint8_t> flipped = v;
    flipped[i] ^= 0x80;
    EXPECT_FALSE(verify_seed_proof(ctx, key, SeedProofRole::Acceptor, flipped)) << i;
  }
}

TEST(SeedProof, RoleWords) {
  EXPECT_EQ(seedproof_role_name(SeedProofRole::Dialer).size(), 6u);
  EXPECT_EQ(seedproof_role_name(SeedProofRole::Acceptor).size(), 8u);
}

// Joins the parts as they are and adds no lengths or tags; each case must spell out its own.
Bytes body(std::initializer_list<std::vector<std::uint8_t>> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The default matches the 0x5a that fills the expected raw values and offer nonces in the decode
// table.
std::vector<std::uint8_t> fill(std::size_t n, std::uint8_t value = 0x5a) {
  return std::vector<std::uint8_t>(n, value);
}

std::vector<std::uint8_t> u32(std::uint32_t v) {
  Bytes out;
  put_u32(out, v);
  return out;
}

TEST(SeedProofMessages, DecodeTable) {
  SeedProofRaw0 raw0;
  raw0.value.fill(0x5a);
  SeedProofRaw1 raw1;
  raw1.value.fill(0x5a);
  SeedProofOffer empty_offer{nonce_of(0x5a), {}};
  SeedProofOffer one_empty_name{nonce_of(0x5a), {""}};
  // The second name takes five bytes in UTF-8, as ö is two, hence the u32(5) in its case: lengths
  // count bytes, not characters.
  SeedProofOffer two_names{nonce_of(0x5a), {"home", "wörk"}};
  SeedProofProofs no_proofs;
  SeedProofProofs two_proofs{{{1, nonce_of(1)}, {2, nonce_of(2)}}};

  struct Case {
    const char* name;
    Bytes body;
    std::optional<SeedProofMessage> expected;
  };
  // The first byte picks the kind, and a body must be used up exactly. A proofs entry takes 40
  // bytes, an eight-byte number and 32 bytes of proof, so "proofs three" has its full 120 bytes
  // and is refused for its count alone. In the name that is not UTF-8, 0xc3 opens a two-byte
  // sequence that 0x28 cannot continue.
  const Case cases[] = {
      {"empty body", {}, std::nullopt},
      {"tag 4", {4}, std::nullopt},
      {"tag 255", body({{255}, fill(32)}), std::nullopt},
      {"raw0", body({{0}, fill(32)}), raw0},
      {"raw1", body({{1}, fill(32)}), raw1},
      {"raw0 short", body({{0}, fill(31)}), std::nullopt},
      {"raw0 long", body({{0}, fill(33)}), std::nullopt},
      {"offer 35 bytes", body({{2}, fill(35)}), std::nullopt},
      {"offer no names", body({{2}, fill(32), u32(0)}), empty_offer},
      {"offer one empty name", body({{2}, fill(32), u32(1), u32(0)}), one_empty_name},
      {"offer two names",
       body({{2}, fill(32), u32(2), u32(4), bytes_of("home"), u32(5), bytes_of("wörk")}),
       two_names},
      {"offer missing name", body({{2}, fill(32), u32(2), u32(4), bytes_of("home")}), std::nullopt},
      {"offer short name", body({{2}, fill(32), u32(1), u32(5), bytes_of("home")}), std::nullopt},
      {"offer half a length", body({{2}, fill(32), u32(1), {0, 0}}), std::nullopt},
      {"offer trailing byte", body({{2}, fill(32), u32(1), u32(0), {0}}), std::nullopt},
      {"offer name not utf-8", body({{2}, fill(32), u32(1), u32(2), {0xc3, 0x28}}), std::nullopt},
      {"offer huge count", body({{2}, fill(32), u32(0xffffffff)}), std::nullopt},
      {"proofs none", body({{3}, u32(0)}), no_proofs},
      {"proofs two",
       body({{3},
             u32(2),
             {0, 0, 0, 0, 0, 0, 0, 1},
             fill(32, 1),
             {0, 0, 0, 0, 0, 0, 0, 2},
             fill(32, 2)}),
       two_proofs},
      {"proofs three", body({{3}, u32(3), fill(120)}), std::nullopt},
      {"proofs short count", body({{3}, {0, 0, 0}}), std::nullopt},
      {"proofs missing entry", body({{3}, u32(2), fill(40)}), std::nullopt},
      {"proofs trailing byte", body({{3}, u32(2), fill(80), {0}}), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decode_seedproof_message(c.body), c.expected);
  }
}

TEST(SeedProofMessages, EncodeThenDecodeGivesTheSameMessage) {
  SeedProofRaw1 raw1;
  raw1.value.fill(0x77);
  // The 70000-byte name is longer than the 65536 bytes a frame may carry: size is limited by the
  // frame reader, not by the codec. The last message lists 1 before 0, so entries must keep their
  // order.
  const SeedProofMessage messages[] = {
      SeedProofRaw0{},
      raw1,
      SeedProofOffer{nonce_of(3), {}},
      SeedProofOffer{nonce_of(3), {"a", "", std::string(70000, 'x')}},
      SeedProofProofs{},
      SeedProofProofs{{{~0ULL, nonce_of(9)}}},
      SeedProofProofs{{{1, nonce_of(1)}, {0, nonce_of(0)}}},
  };
  for (const SeedProofMessage& m : messages) {
    SCOPED_TRACE(m.index());
    EXPECT_EQ(decode_seedproof_message(encode_seedproof_message(m)), m);
  }
  // A round trip would still pass if encoder and decoder changed together; this fixes the actual
  // bytes, the tag and a zero count.
  EXPECT_EQ(encode_seedproof_message(SeedProofProofs{}), (Bytes{3, 0, 0, 0, 0}));
}

TEST(SeedProofFrames, ReaderLimits) {
  // A body of that size, or why there is none.
  using Outcome = std::expected<std::size_t, FrameMiss>;
  const auto refused = std::unexpected(FrameMiss::Refused);
  const auto ended = std::unexpected(FrameMiss::Ended);
  struct Case {
    const char* name;
    Bytes stream;
    Outcome outcome;
    std::size_t consumed;  // bytes taken from the stream
  };
  // A refused length costs only its own four bytes: the reader must decide before it touches the
  // body, even when the body is there in full. A stream that ends early has been drained, so a
  // length of 10 with four bytes behind it consumes 4 + 4 = 8.
  const Case cases[] = {
      {"length 0", body({u32(0), fill(8)}), refused, 4},
      {"length 1", body({u32(1), fill(1)}), 1, 5},
      {"length 65536", body({u32(65536), fill(65536)}), 65536, 65540},
      {"length 65537", body({u32(65537), fill(65537)}), refused, 4},
      {"length 2^32-1", body({u32(0xffffffff)}), refused, 4},
      {"two length bytes", {0, 0}, ended, 2},
      {"stream ends mid body", body({u32(10), fill(4)}), ended, 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryRecv recv(c.stream);
    auto frame = run_task(seedproof_read_frame(recv, kSeedProofFrameLimit));
    // Keeps only the body's size or the reason for the miss, so one comparison covers both
    // outcomes.
    const Outcome got = frame ? Outcome(frame->size()) : std::unexpected(frame.error());
    EXPECT_EQ(got, c.outcome);
    EXPECT_EQ(recv.consumed(), c.consumed);
  }
}

// The limit is inclusive and counts the body without its length: with 10, a body of 11 is refused
// and one of 10 is read.
TEST(SeedProofFrames, TheLimitIsTheReadersParameter) {
  MemoryRecv recv(body({u32(11), fill(11)}));
  EXPECT_FALSE(run_task(seedproof_read_frame(recv, 10)).has_value());
  MemoryRecv again(body({u32(10), fill(10)}));
  EXPECT_TRUE(run_task(seedproof_read_frame(again, 10)).has_value());
}

TEST(SeedProofFrames, WriterSendsLengthThenBody) {
  const Bytes message = encode_seedproof_message(SeedProofOffer{nonce_of(1), {"home"}});
  MemorySend send;
  ASSERT_TRUE(run_task(seedproof_write_frame(send, message)));
  MemoryRecv recv(send.written);
  EXPECT_EQ(run_task(seedproof_read_frame(recv, kSeedProofFrameLimit)), message);
  // Writing a frame leaves the stream open, so more frames can follow on it.
  EXPECT_FALSE(send.finished);

  MemorySend broken_at_length;
  broken_at_length.fail_after_writes = 0;
  EXPECT_FALSE(run_task(seedproof_write_frame(broken_at_length, message)));
  EXPECT_TRUE(broken_at_length.written.empty());

  MemorySend broken_at_body;
  // The length and the body go out as two writes. With one allowed, the length is already sent
  // when the body fails, so the writer must report failure although part of the frame has left.
  broken_at_body.fail_after_writes = 1;
  EXPECT_FALSE(run_task(seedproof_write_frame(broken_at_body, message)));
  EXPECT_EQ(broken_at_body.written, u32(static_cast<std::uint32_t>(message.size())));
}

}  // namespace
}  // namespace vyr::net
