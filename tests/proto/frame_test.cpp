/*
 * Checks the framing of envelopes on a real socket pair and the JSON codec inside the frames. A
 * frame is a four-byte length, highest byte first, and then the encoded envelope; the Frame tests
 * cover size limits, order and streams that end early. The codec tests work on plain strings: they
 * fix error texts, compare the output shortcut with the general parser and feed in damaged bodies.
 * Writing and reading on one thread relies on small frames fitting in the socket's buffer, so the
 * largest frame gets a reader thread.
 */
#include "proto/frame.h"

#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "proto/codec.h"
#include "proto/msg.h"
#include "socket_pair.h"
#include "support/bytes.h"

namespace vyr::proto {
namespace {

using vyr::testing::byte_view;
using testing::connected_pair;

// Reads past the frame layer, to see the bytes that are really on the socket or still left there.
std::string read_raw(platform::LocalStream& stream, std::size_t n) {
  std::string out(n, '\0');
  auto read = stream.read_exact(std::as_writable_bytes(std::span(out)));
  EXPECT_TRUE(read) << read.error().text();
  return out;
}

// An envelope whose body is exactly `body_size` bytes.
Envelope envelope_of_body_size(std::size_t body_size) {
  // The envelope with an empty string as payload measures the fixed part, 46 bytes for kind "x".
  // An "a" needs no escape and adds exactly one byte, so a body of 100 gets 54 of them. A
  // body_size below the fixed part would wrap around in the unsigned subtraction.
  const std::string empty = encode_envelope(Envelope::make("x", Json("")));
  return Envelope::make("x", Json(std::string(body_size - empty.size(), 'a')));
}

TEST(Frame, SpawnFrameBytes) {
  auto pair = connected_pair();
  ASSERT_TRUE(write_ipc_frame(pair.client, Envelope::make("spawn", nullptr)));
  const std::string body = R"({"protocol_version":1,"kind":"spawn","payload":null})";
  ASSERT_EQ(body.size(), 52u);
  // 52 is hex 34, so the prefix is 00 00 00 34 and the whole frame has 56 bytes. The string needs
  // its explicit length of 4 because it starts with NULs.
  EXPECT_EQ(read_raw(pair.server, 56), std::string("\0\0\0\x34", 4) + body);
}

TEST(Frame, EnvelopesRoundTripInOrder) {
  auto pair = connected_pair();
  // The third envelope has version 7 and an array as payload: the frame layer carries any version
  // and leaves the judgement to its callers.
  std::vector<Envelope> sent = {
      Envelope::make("a", nullptr),
      Envelope::make("b", *parse_json(R"({"z":1,"a":[true,-5,18446744073709551615,"é\n"]})")),
      Envelope{7, "c", Json::array()},
  };
  for (const auto& e : sent) ASSERT_TRUE(write_ipc_frame(pair.client, e));
  for (const auto& e : sent) {
    auto got = read_ipc_frame(pair.server);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(*got, e);
    EXPECT_EQ(encode_envelope(*got), encode_envelope(e));  // key order kept too
  }
}

TEST(Frame, BodyOfExactlyTheLimitPassesBothWays) {
  auto pair = connected_pair();
  const Envelope big = envelope_of_body_size(MAX_FRAME_LEN);
  ASSERT_EQ(encode_envelope(big).size(), MAX_FRAME_LEN);
  Result<Envelope> got;
  // The reader has to run alongside the write, because a frame of 16 MiB does not fit in the
  // socket's buffer and the writer would block for good.
  std::thread reader([&] { got = read_ipc_frame(pair.server); });
  auto written = write_ipc_frame(pair.client, big);
  // Joined before the first ASSERT, since returning with a running thread would end the program,
  // and before got is read, since the thread writes it.
  reader.join();
  ASSERT_TRUE(written) << written.error().text();
  ASSERT_TRUE(got) << got.error().text();
  // Compares the sizes only, so a failure does not print megabytes of text.
  EXPECT_EQ(got->payload.get_ref<const std::string&>().size(),
            big.payload.get_ref<const std::string&>().size());
}

TEST(Frame, WriterRefusesOneByteMoreAndWritesNothing) {
  auto pair = connected_pair();
  auto written = write_ipc_frame(pair.client, envelope_of_body_size(MAX_FRAME_LEN + 1));
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().kind, ErrorKind::InvalidData);
  EXPECT_EQ(written.error().text(), "frame too large: 16777217 bytes");
  // A small frame sent afterwards proves that the refused one left nothing behind: a stray length
  // or part of a body would be read first and spoil this frame.
  ASSERT_TRUE(write_ipc_frame(pair.client, Envelope::make("next", nullptr)));
  auto got = read_ipc_frame(pair.server);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->kind, "next");
}

TEST(Frame, ReaderRefusesAnnouncedLengthAboveLimitWithoutReadingOn) {
  auto pair = connected_pair();
  // The announced length is hex 01000001, which is 16777217 and so one above the limit. The size
  // of 8 is given because the text holds NULs.
  ASSERT_TRUE(pair.client.write_all(byte_view(std::string_view("\x01\x00\x00\x01rest", 8))));
  auto got = read_ipc_frame(pair.server);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, ErrorKind::InvalidData);
  EXPECT_EQ(got.error().text(), "frame too large: 16777217 bytes");
  // The four bytes after the length are still in the socket, so the reader gave up on the length
  // alone and did not wait for a body.
  EXPECT_EQ(read_raw(pair.server, 4), "rest");
}

TEST(Frame, ReadFailuresByWhereTheStreamEnds) {
  struct Case {
    std::string_view bytes;  // written, then the client's end is shut
    ErrorKind first;         // the kind of the first read's failure
  };
  // Lengths are explicit because of the NULs. The third row announces 5 bytes and delivers 2, so
  // the stream ends inside the body. The last row is a complete frame with valid JSON, but an
  // array of one element is too short for an envelope.
  const Case cases[] = {
      {"", ErrorKind::UnexpectedEof},
      {std::string_view("\0\0", 2), ErrorKind::UnexpectedEof},
      {std::string_view("\0\0\0\x05{}", 6), ErrorKind::UnexpectedEof},
      {std::string_view("\0\0\0\0", 4), ErrorKind::InvalidData},  // an empty body is not JSON
      {std::string_view("\0\0\0\x03[1]", 7), ErrorKind::InvalidData},
  };
  for (const auto& c : cases) {
    auto pair = connected_pair();
    ASSERT_TRUE(pair.client.write_all(byte_view(c.bytes)));
    // Without the shutdown the cut-off frames would leave the reader waiting for the missing bytes
    // instead of failing.
    pair.client.shutdown();
    auto got = read_ipc_frame(pair.server);
    ASSERT_FALSE(got) << c.bytes.size();
    EXPECT_EQ(got.error().kind, c.first) << c.bytes.size() << ": " << got.error().text();
  }
}

TEST(Frame, CleanEndBetweenFramesIsUnexpectedEof) {
  auto pair = connected_pair();
  ASSERT_TRUE(write_ipc_frame(pair.client, Envelope::make("one", nullptr)));
  pair.client.shutdown();
  // The frame was written before the shutdown and must still arrive.
  EXPECT_TRUE(read_ipc_frame(pair.server));
  // The kind is the same as for a frame cut off in the middle, so a caller cannot tell the two
  // apart by kind.
  auto next = read_ipc_frame(pair.server);
  ASSERT_FALSE(next);
  EXPECT_EQ(next.error().kind, ErrorKind::UnexpectedEof);
}

// Folds success and failure into one string. Encoding again also shows the normal form: fields in
// fixed order, unknown ones gone and a missing payload written as null.
std::string decode_result(std::string_view body) {
  auto e = decode_envelope(body);
  if (!e) return "error: " + e.error().message;
  return encode_envelope(*e);
}

TEST(DecodeEnvelope, ObjectAndArrayForms) {
  struct Case {
    std::string_view body;
    std::string_view result;  // the re-encoded envelope, or "error: " and the text
  };
  // An envelope may be an object or an array in field order, and only the payload may be left out.
  // A repeated known field is refused, while a repeated unknown one is ignored. Versions 0 and 7
  // pass, since decoding checks the range only: 4294967296 is the first value too large for 32
  // bits.
  const Case cases[] = {
      {R"({"kind":"x","protocol_version":7})",
       R"({"protocol_version":7,"kind":"x","payload":null})"},
      {R"({"protocol_version":0,"kind":"x","extra":[1,{"a":2}],"payload":{"b":1,"a":2}})",
       R"({"protocol_version":0,"kind":"x","payload":{"b":1,"a":2}})"},
      {R"([1,"x"])", R"({"protocol_version":1,"kind":"x","payload":null})"},
      {R"([1,"x",[2]])", R"({"protocol_version":1,"kind":"x","payload":[2]})"},
      {"{\"protocol_version\":1,\"kind\":\"x\"} \n",
       R"({"protocol_version":1,"kind":"x","payload":null})"},
      {R"(["x"])", R"(error: invalid type: string "x", expected u32)"},
      {R"([1])", "error: invalid length 1, expected struct Envelope with 3 elements"},
      {R"([1,"x",null,4])", "error: invalid length 4, expected fewer elements in array"},
      {R"({"protocol_version":1,"kind":"x","kind":"y"})", "error: duplicate field `kind`"},
      {R"({"protocol_version":1,"payload":1,"payload":2,"kind":"x"})",
       "error: duplicate field `payload`"},
      {R"({"protocol_version":1,"kind":"x","extra":1,"extra":2})",
       R"({"protocol_version":1,"kind":"x","payload":null})"},
      {R"({"kind":"x"})", "error: missing field `protocol_version`"},
      {R"({"protocol_version":1})", "error: missing field `kind`"},
      {R"({"protocol_version":4294967296,"kind":"x"})",
       "error: invalid value: integer `4294967296`, expected u32"},
      {R"({"protocol_version":1,"kind":5})", "error: invalid type: integer `5`, expected a string"},
      {R"("hello")", R"(error: invalid type: string "hello", expected struct Envelope)"},
      {"42", "error: invalid type: integer `42`, expected struct Envelope"},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_result(c.body), c.result) << c.body;
  // Anything but whitespace after the value is refused.
  EXPECT_FALSE(decode_envelope(R"({"protocol_version":1,"kind":"x"} {})"));
  EXPECT_FALSE(decode_envelope(""));
}

TEST(DecodeEnvelope, NestingCountsTheEnvelopeAsLevelOne) {
  // Builds a payload of nested arrays inside the envelope's own object. With 126 arrays the depth
  // is 127 and passes; one more makes 128 and is refused.
  auto with_payload_depth = [](std::size_t depth) {
    return R"({"protocol_version":1,"kind":"x","payload":)" + std::string(depth, '[') +
           std::string(depth, ']') + "}";
  };
  EXPECT_TRUE(decode_envelope(with_payload_depth(126)));
  auto refused = decode_envelope(with_payload_depth(127));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "recursion limit exceeded");
}

// Output envelopes in their canonical form take a shorter road; it must end where the
// general parser does, and anything else must still go the general way.
TEST(DecodeEnvelope, OutputShortcutAgreesWithTheGeneralParser) {
  // Static, so that the lambda below can use it without a capture.
  static constexpr std::string_view kKeys[] = {"protocol_version", "kind", "payload"};
  // Rebuilds the long way from its two steps, parse and then read as a record, so that there is
  // something to compare decode_envelope with.
  auto general = [](std::string_view body) -> JsonResult<Envelope> {
    auto value = parse_json(body, JsonParseOptions{kKeys});
    if (!value) return std::unexpected(value.error());
    return read_record<Envelope>(std::move(*value));
  };
  const std::string canonical = encode_envelope(output_envelope(3, 9, byte_view("chunk!")));
  // The first three have the canonical form, with the smallest and largest numbers among them. The
  // others miss it by one detail: a number just out of range, a leading zero, a sign, a fraction,
  // an escape, a stray quote, trailing text, an extra or moved key, a longer kind or a missing
  // brace. The expected result is not written down; both ways just have to agree on it.
  const std::string_view bodies[] = {
      canonical,
      R"({"protocol_version":1,"kind":"output","payload":{"session_id":0,"seq":0,"data_b64":""}})",
      R"({"protocol_version":4294967295,"kind":"output","payload":{"session_id":18446744073709551615,"seq":1,"data_b64":"QQ=="}})",
      R"({"protocol_version":4294967296,"kind":"output","payload":{"session_id":1,"seq":1,"data_b64":""}})",
      R"({"protocol_version":1,"kind":"output","payload":{"session_id":18446744073709551616,"seq":1,"data_b64":""}})",
      R"({"protocol_version":01,"kind":"output","payload":{"session_id":1,"seq":1,"data_b64":""}})",
      R"({"protocol_version":1,"kind":"output","payload":{"session_id":-1,"seq":1,"data_b64":""}})",
      R"({"protocol_version":1,"kind":"output","payload":{"session_id":1.0,"seq":1,"data_b64":""}})",
      R"({"protocol_version":1,"kind":"output","payload":{"session_id":1,"seq":1,"data_b64":"\u0041"}})",
      R"({"protocol_version":1,"kind":"output","payload":{"session_id":1,"seq":1,"data_b64":"a"b"}})",
      R"({"protocol_version":1,"kind":"output","payload":{"session_id":1,"seq":1,"data_b64":"QQ=="}} )",
      R"({"protocol_version":1,"kind":"output","payload":{"session_id":1,"seq":1,"data_b64":"QQ=="}}})",
      R"({"protocol_version":1,"kind":"output","payload":{"session_id":1,"seq":1,"data_b64":"QQ=="}})"
      R"({})",
      R"({"protocol_version":1,"kind":"output","payload":{"session_id":1,"seq":1,"data_b64":"QQ==","x":1}})",
      R"({"protocol_version":1,"kind":"output","payload":{"seq":1,"session_id":1,"data_b64":""}})",
      R"({"protocol_version":1,"kind":"outputs","payload":{"session_id":1,"seq":1,"data_b64":""}})",
      R"({"protocol_version":1,"kind":"output","payload":{"session_id":1,"seq":1,"data_b64":"")",
  };
  for (std::string_view body : bodies) {
    auto fast = decode_envelope(body);
    auto slow = general(body);
    // An ASSERT, because the lines below read the value or the error of both results and need them
    // to be on the same side.
    ASSERT_EQ(fast.has_value(), slow.has_value()) << body;
    if (fast) {
      EXPECT_EQ(*fast, *slow) << body;
      EXPECT_EQ(encode_envelope(*fast), encode_envelope(*slow)) << body;
    } else {
      EXPECT_EQ(fast.error().message, slow.error().message) << body;
    }
  }
}

TEST(EncodeEnvelope, PayloadBytesMatchTheJsonWriter) {
  const std::string_view payloads[] = {
      "null",
      "true",
      "false",
      "0",
      "-5",
      "18446744073709551615",
      "-9223372036854775808",
      "1.5",
      "-0",
      "1e300",
      R"("")",
      R"("plain ascii")",
      R"("quote \" backslash \\ slash /")",
      R"("\n\t\r\b\f\u0001\u001f\u007f")",
      R"("é ü € 😀")",
      "[]",
      "{}",
      R"([[],{},[{}]])",
      R"({"b":1,"a":[true,null,{"z":"y"}],"":"empty key","k\"q":"v"})",
  };
  for (std::string_view text : payloads) {
    Json payload = *parse_json(text);
    std::string body = encode_envelope(Envelope::make("k", payload));
    // The expected text is the fixed envelope around payload.dump(), so the encoder must match the
    // JSON writer byte for byte in numbers, escapes and key order.
    EXPECT_EQ(body, R"({"protocol_version":1,"kind":"k","payload":)" + payload.dump() + "}")
        << text;
  }
  // Text that is not UTF-8 is written with replacement characters, not refused.
  Json foreign = std::string(
      "a\xff"
      "b");
  // The literal above is in two pieces because "b" is a hex digit and would become part of the
  // escape. EF BF BD is the replacement character U+FFFD, one for each of the two bad bytes.
  auto body = encode_envelope(Envelope::make("k\xfe", foreign));
  EXPECT_EQ(body, R"({"protocol_version":1,"kind":"k)"
                  "\xEF\xBF\xBD"
                  R"(","payload":"a)"
                  "\xEF\xBF\xBD"
                  R"(b"})");
}

// Damaged bodies must come back as an error value or as an envelope that writes and reads
// back to itself; never as an exception or a crash.
TEST(DecodeEnvelope, DamagedBodiesFailCleanly) {
  // The seeds cover the canonical output form, a nested request, the array form and unusual
  // numbers with deep nesting, so the damage reaches both the shortcut and the general parser.
  const std::string seeds[] = {
      encode_envelope(output_envelope(3, 9, byte_view("some chunk of output"))),
      R"({"protocol_version":1,"kind":"spawn","payload":{"program":"x","args":["a","b"],"rows":24,"cols":80,"env":{"A":"1"}}})",
      R"([1,"subscribe",{"session_id":7,"from_seq":0,"intent":{"take":null},"by":"\u00e9"}])",
      R"({"protocol_version":1,"kind":"x","payload":[1.5e3,-0,18446744073709551615,[[[{}]]]]})",
  };
  const char replacements[] = {'{', '}', '[', ']', '"',  '\\',   ',', ':',
                               '0', '-', 'e', ' ', '\0', '\xff', 'u'};
  // The seed is fixed and the standard defines the numbers of mt19937, so a failing round comes
  // back the same on the next run.
  std::mt19937 random(12345);
  int decoded = 0;
  for (int round = 0; round < 20000; ++round) {
    std::string body = seeds[round % std::size(seeds)];
    const int edits = 1 + static_cast<int>(random() % 3);
    // An erase can empty the body, and the remainder by its size would then divide by zero, so the
    // edits stop there.
    for (int e = 0; e < edits && !body.empty(); ++e) {
      const std::size_t at = random() % body.size();
      switch (random() % 3) {
        case 0:
          body[at] = replacements[random() % std::size(replacements)];
          break;
        case 1:
          // Near the end fewer than four bytes may be left; erase then takes just what is there.
          body.erase(at, 1 + random() % 4);
          break;
        default:
          body.insert(at, 1, replacements[random() % std::size(replacements)]);
          break;
      }
    }
    JsonResult<Envelope> envelope;
    ASSERT_NO_THROW(envelope = decode_envelope(body)) << body;
    if (!envelope) {
      EXPECT_FALSE(envelope.error().message.empty());
      continue;
    }
    ++decoded;
    std::string again;
    ASSERT_NO_THROW(again = encode_envelope(*envelope));
    auto back = decode_envelope(again);
    ASSERT_TRUE(back) << again;
    // Compares the second encoding with the first and not with the damaged body, which may differ
    // in blanks, key order or unknown fields and still decode. After one encoding the text must no
    // longer change.
    EXPECT_EQ(encode_envelope(*back), again);
    // The payload seldom fits these types, so the results are thrown away; the point is that a
    // payload of the wrong shape gives an error value and no exception.
    ASSERT_NO_THROW((void)decode_payload<SpawnReq>(envelope->payload));
    ASSERT_NO_THROW((void)decode_payload<SubscribeReq>(envelope->payload));
    ASSERT_NO_THROW((void)decode_payload<OutputEvent>(envelope->payload));
    ASSERT_NO_THROW((void)decode_payload<SubscribedReply>(envelope->payload));
  }
  // If no damaged body decoded, the round-trip checks above would never have run and the test
  // would pass without testing them.
  EXPECT_GT(decoded, 0);
}

TEST(Envelope, CloneIsDeep) {
  Envelope a = Envelope::make("k", *parse_json(R"({"v":[1]})"));
  Envelope b = a.clone();
  // The original is changed after the copy, inside the nested array as well, so a clone that
  // shared any part of the payload would show the 2.
  a.payload["v"].push_back(2);
  a.kind = "changed";
  EXPECT_EQ(b.kind, "k");
  EXPECT_EQ(b.payload.dump(), R"({"v":[1]})");
  EXPECT_EQ(b.protocol_version, PROTOCOL_VERSION);
}

}  // namespace
}  // namespace vyr::proto
