/*
 * Checks the JSON forms of the protocol records in both directions, and the byte frames built from
 * them. Write cases build an envelope and compare its kind and payload text exactly. Read cases
 * pass JSON text through parse_json, decode_payload and encode_payload, so that one expected
 * string covers either the accepted record with its defaults filled in or the decoding error. The
 * remaining tests cover the error texts given to requesters, the direct output framing against the
 * envelope route, the UTF-8 check on spawn requests, and the independence of cloned events. The
 * expected strings pin the wire format, so a change to field order, defaults or error wording
 * shows up here.
 */
#include "proto/msg.h"

#include <gtest/gtest.h>

#include "proto/base64.h"
#include "proto/frame.h"
#include "support/bytes.h"

namespace vyr::proto {
namespace {

using vyr::testing::byte_view;

// One write case: an envelope already built, and the kind and payload text it must carry. The two
// views point at string literals in the table, so they stay valid for the whole test.
struct Written {
  Envelope envelope;
  std::string_view kind;
  // Compared with the dumped payload character by character, so key order and the absence of
  // spaces count as well as the values.
  std::string_view payload;
};

// Covers both ways of building an envelope: record_envelope, which takes a record, and helpers
// such as exit_envelope or output_envelope, which take loose values. Both must give the same
// layout for a kind.
TEST(Records, WrittenKindsKeysAndNulls) {
  // Sets just three fields. The first expected payload shows what happens to the rest: args and
  // endpoint are written even when empty, while cwd, env and translation_binary are left out.
  SpawnReq minimal{.program = "x", .rows = 24, .cols = 80};
  SpawnReq full = minimal;
  full.args = {"-l"};
  full.cwd = "/tmp";
  // B goes in before A, yet the expected payload has "env":{"A":"1","B":"2"}. The output must be
  // in key order, not insertion order, or equal requests could encode to different text.
  full.env["B"] = "2";
  full.env["A"] = "1";
  full.translation_binary = "tr";
  NetPresenceEvent presence{3, "connected", 4, "ab"};
  // Unset values are written in two ways, and the cases fix which one applies. An unset pid, exit
  // code or controller_by appears as null, whereas an unset op_id, class, retry_after_secs or
  // node_id_hex has its key dropped. A NetStatusReply with nothing set shows both: "addr":null is
  // present and node_id_hex is missing. The output cases step through base64 padding: no bytes
  // give "", "a" gives "YQ==" and "ab" gives "YWI=". The kind spellings mix hyphens and
  // underscores, as in net-sent and viewer_evicted, and must match exactly.
  const Written cases[] = {
      {record_envelope(minimal), "spawn",
       R"({"program":"x","args":[],"rows":24,"cols":80,"endpoint":""})"},
      {record_envelope(full), "spawn",
       R"({"program":"x","args":["-l"],"rows":24,"cols":80,"endpoint":"","cwd":"/tmp",)"
       R"("env":{"A":"1","B":"2"},"translation_binary":"tr"})"},
      {record_envelope(KillReq{5}), "kill", R"({"session_id":5})"},
      {record_envelope(Spawned{3, std::nullopt}), "spawned", R"({"session_id":3,"pid":null})"},
      {record_envelope(Spawned{3, 4242}), "spawned", R"({"session_id":3,"pid":4242})"},
      {subscribed_envelope(7, SubscribeOutcome::controller()), "subscribed",
       R"({"session_id":7,"role":"controller"})"},
      {subscribed_envelope(7, SubscribeOutcome::viewer()), "subscribed",
       R"({"session_id":7,"role":"viewer"})"},
      {subscribed_envelope(7, SubscribeOutcome::busy_controlled(std::string(kViewerCapReached))),
       "subscribed", R"({"session_id":7,"role":"busy_controlled","by":"viewer cap reached"})"},
      {subscribed_envelope(7, SubscribeOutcome::took_control()), "subscribed",
       R"({"session_id":7,"role":"took_control"})"},
      {record_envelope(SessionsReply{}), "sessions-reply", R"({"sessions":[]})"},
      {record_envelope(
           SessionsReply{{SessionInfo{1, "", 0, std::nullopt}, SessionInfo{2, "e", 9, "me"}}}),
       "sessions-reply",
       R"({"sessions":[{"session_id":1,"endpoint":"","resume_seq":0,"controller_by":null},)"
       R"({"session_id":2,"endpoint":"e","resume_seq":9,"controller_by":"me"}]})"},
      {applied_envelope(1, 2, false), "applied",
       R"({"session_id":1,"op_id":2,"applied_now":false})"},
      {endpoint_injected_envelope("ep", true), "endpoint-injected",
       R"({"endpoint":"ep","delivered":true})"},
      {record_envelope(BrainRestarted{true}), "brain-restarted", R"({"honored":true})"},
      {error_envelope("no such session 4"), "error", R"({"message":"no such session 4"})"},
      {output_envelope(1, 0, {}), "output", R"({"session_id":1,"seq":0,"data_b64":""})"},
      {output_envelope(1, 2, byte_view("a")), "output",
       R"({"session_id":1,"seq":2,"data_b64":"YQ=="})"},
      {output_envelope(1, 3, byte_view("ab")), "output",
       R"({"session_id":1,"seq":3,"data_b64":"YWI="})"},
      {exit_envelope(1, std::nullopt), "exit", R"({"session_id":1,"code":null})"},
      {exit_envelope(1, -1073741510), "exit", R"({"session_id":1,"code":-1073741510})"},
      {size_envelope(1, 24, 80), "size", R"({"session_id":1,"rows":24,"cols":80})"},
      {displaced_envelope(1, ""), "displaced", R"({"session_id":1,"by":""})"},
      {viewer_evicted_envelope(1), "viewer_evicted", R"({"session_id":1})"},
      {record_envelope(NetStatusReply{}), "net-status-reply",
       R"({"enabled":false,"addr":null,"conn_count":0})"},
      {record_envelope(NetStatusReply{true, "ff", *parse_json(R"({"id":"ff","addrs":[]})"), 2}),
       "net-status-reply",
       R"({"enabled":true,"node_id_hex":"ff","addr":{"id":"ff","addrs":[]},"conn_count":2})"},
      {net_dialed_envelope(1, "ab", std::nullopt, true, nullptr), "net-dialed",
       R"({"conn_id":1,"remote_id_hex":"ab","applied_now":true,"remote_addr":null})"},
      {net_dialed_envelope(1, "ab", 7, false, nullptr), "net-dialed",
       R"({"conn_id":1,"remote_id_hex":"ab","op_id":7,"applied_now":false,"remote_addr":null})"},
      {record_envelope(NetStreamOpened{5, 1, std::nullopt, true}), "net-stream-opened",
       R"({"stream_id":5,"conn_id":1,"applied_now":true})"},
      {record_envelope(NetSent{5, 9, false}), "net-sent",
       R"({"stream_id":5,"op_id":9,"applied_now":false})"},
      {record_envelope(NetStreamsReply{}), "net-streams-reply", R"({"streams":[]})"},
      {record_envelope(NetStreamsReply{{NetStreamInfo{5, 1, "ab", 3, true, false}}}),
       "net-streams-reply",
       R"({"streams":[{"stream_id":5,"conn_id":1,"remote_id_hex":"ab","next_seq":3,"finished":true,"initiated_locally":false}]})"},
      {record_envelope(PairJoinReply{true, std::nullopt, std::nullopt, ""}), "pair-joined",
       R"({"ok":true,"detail":""})"},
      {record_envelope(PairJoinReply{false, "busy", 30, "try later"}), "pair-joined",
       R"({"ok":false,"class":"busy","retry_after_secs":30,"detail":"try later"})"},
      {net_stream_data_envelope(5, 0, {}), "net-stream-data",
       R"({"stream_id":5,"seq":0,"data_b64":""})"},
      {net_stream_eof_envelope(5, 8), "net-stream-eof", R"({"stream_id":5,"next_seq":8})"},
      {net_presence_envelope(presence), "net-presence-event",
       R"({"seq":3,"kind":"connected","conn_id":4,"remote_id_hex":"ab"})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.envelope.protocol_version, PROTOCOL_VERSION);
    EXPECT_EQ(c.envelope.kind, c.kind);
    // The kind is printed on failure because the cases share this one line. Where several cases
    // have the same kind, the payloads in the message tell them apart.
    EXPECT_EQ(c.envelope.payload.dump(), c.payload) << c.kind;
  }
}

using Decoder = std::string (*)(Json);

// The record re-encoded, or the decoding error's text.
template <class R>
std::string decoded(Json value) {
  // R fixes the record type at compile time, so decoded<KillReq> and decoded<SpawnReq> have the
  // same signature and both fit the Decoder pointer type.
  auto record = decode_payload<R>(std::move(value));
  // Encoding the record again makes defaults visible: a spawn request without args comes back with
  // "args":[]. It also means that inputs differing just in how they say "unset" give the same
  // text, as a Spawned with no pid and one with a null pid do. Accepted records encode to objects
  // starting with a brace, so they can't be mistaken for an error message.
  return record ? encode_payload(*record).dump() : record.error().message;
}

// One read case. Holding the decoder as a plain function pointer lets a single table mix record
// types.
struct ReadCase {
  Decoder decode;
  // Must itself be valid JSON, since run stops at text that does not parse. Faults under test
  // belong in the shape or the values, not in the syntax.
  std::string_view payload;
  // Either the record's encoded text or the bare error message, without the "bad ... payload"
  // prefix that decode_request adds.
  std::string_view result;
};

// Takes a span so that each test can pass its array directly and the length follows from the
// table; adding a case needs no count to be updated.
void run(std::span<const ReadCase> cases) {
  for (const auto& c : cases) {
    auto value = parse_json(c.payload);
    // Guards the dereference below. A failed ASSERT returns from this function alone, not from the
    // calling test, and the cases after it are skipped. The callers have nothing left to do after
    // run, so no later step works on a half-checked table.
    ASSERT_TRUE(value) << c.payload;
    // The parsed value is moved into the decoder and must not be used afterwards, which is why the
    // failure message prints the original text. EXPECT lets the remaining cases run after a
    // mismatch.
    EXPECT_EQ(c.decode(std::move(*value)), c.result) << c.payload;
  }
}

// For records given as objects, unknown keys are skipped whatever they hold, and the last of two
// equal keys wins. A default stands in for an absent key but not for a null: "args":null and
// "ack":null are errors, while cwd, translation_binary and by are optional and take null as unset.
// Numbers must be integers in range, so 70000 does not fit a u16 and 24.0 is refused although it
// is whole. Faults come up in input order: with rows before program and both wrong, the rows error
// is the one reported.
TEST(Records, SessionRequestsRead) {
  // Records may also arrive as arrays in field order, with defaulted or optional positions left
  // off the end. For a short array, the length in the error is the index of the first required
  // element that is missing, not the number given: ["x"] reports 2 for SpawnReq, because args at
  // index 1 has a default and rows at index 2 has none. An array that is too long reports its full
  // length, 9 for nine values against eight fields. An intent may be a name or a one-key map
  // holding null, and names are case-sensitive.
  const ReadCase cases[] = {
      {decoded<KillReq>, "{}", "missing field `session_id`"},
      {decoded<KillReq>, "[5]", R"({"session_id":5})"},
      {decoded<KillReq>, "[]", "invalid length 0, expected struct KillReq with 1 element"},
      {decoded<KillReq>, "[5,6]", "invalid length 2, expected fewer elements in array"},
      {decoded<KillReq>, "null", "invalid type: null, expected struct KillReq"},
      {decoded<KillReq>, R"({"a":[1],"session_id":5,"b":{"c":null},"d":null})",
       R"({"session_id":5})"},
      {decoded<KillReq>, R"({"session_id":1,"session_id":2})", R"({"session_id":2})"},
      {decoded<KillReq>, R"({"session_id":18446744073709551615})",
       R"({"session_id":18446744073709551615})"},
      {decoded<KillReq>, R"({"session_id":-1})", "invalid value: integer `-1`, expected u64"},
      {decoded<KillReq>, R"({"session_id":1.5})",
       "invalid type: floating point `1.5`, expected u64"},
      {decoded<SpawnReq>, R"({"program":"x","rows":24,"cols":80})",
       R"({"program":"x","args":[],"rows":24,"cols":80,"endpoint":""})"},
      {decoded<SpawnReq>, R"(["x",[],24,80])",
       R"({"program":"x","args":[],"rows":24,"cols":80,"endpoint":""})"},
      {decoded<SpawnReq>, R"(["x"])", "invalid length 2, expected struct SpawnReq with 8 elements"},
      {decoded<SpawnReq>, R"(["x",[],24,80,"",null,{},null,0])",
       "invalid length 9, expected fewer elements in array"},
      {decoded<SpawnReq>, "{}", "missing field `program`"},
      {decoded<SpawnReq>, R"({"program":"x"})", "missing field `rows`"},
      {decoded<SpawnReq>, R"({"program":"x","rows":24,"cols":80,"args":null})",
       "invalid type: null, expected a sequence"},
      {decoded<SpawnReq>, R"({"program":"x","rows":24,"cols":80,"endpoint":null})",
       "invalid type: null, expected a string"},
      {decoded<SpawnReq>, R"({"program":"x","rows":24,"cols":80,"env":null})",
       "invalid type: null, expected a map"},
      {decoded<SpawnReq>,
       R"({"program":"x","rows":24,"cols":80,"cwd":null,"translation_binary":null})",
       R"({"program":"x","args":[],"rows":24,"cols":80,"endpoint":""})"},
      {decoded<SpawnReq>, R"({"program":"x","rows":24,"cols":80,"env":{"A":1}})",
       "invalid type: integer `1`, expected a string"},
      {decoded<SpawnReq>, R"({"program":"x","rows":70000,"cols":80})",
       "invalid value: integer `70000`, expected u16"},
      {decoded<SpawnReq>, R"({"program":"x","rows":24.0,"cols":80})",
       "invalid type: floating point `24.0`, expected u16"},
      {decoded<SpawnReq>, R"({"rows":"24","program":1})",
       R"(invalid type: string "24", expected u16)"},
      {decoded<InputReq>, R"({"session_id":1,"data_b64":"QQ=="})",
       R"({"session_id":1,"data_b64":"QQ==","ack":true})"},
      {decoded<InputReq>, R"([1,"QQ=="])", R"({"session_id":1,"data_b64":"QQ==","ack":true})"},
      {decoded<InputReq>, R"([1,"QQ==",null,false])",
       R"({"session_id":1,"data_b64":"QQ==","ack":false})"},
      {decoded<InputReq>, "[1]", "invalid length 1, expected struct InputReq with 4 elements"},
      {decoded<InputReq>, R"({"session_id":1,"data_b64":"","ack":null})",
       "invalid type: null, expected a boolean"},
      {decoded<SubscribeReq>, R"({"session_id":7,"from_seq":0})",
       R"({"session_id":7,"from_seq":0,"intent":"control"})"},
      {decoded<SubscribeReq>, "[7,0]", R"({"session_id":7,"from_seq":0,"intent":"control"})"},
      {decoded<SubscribeReq>, "[7]",
       "invalid length 1, expected struct SubscribeReq with 4 elements"},
      {decoded<SubscribeReq>, R"({"session_id":7,"from_seq":0,"intent":"take","by":"me"})",
       R"({"session_id":7,"from_seq":0,"intent":"take","by":"me"})"},
      {decoded<SubscribeReq>, R"({"session_id":7,"from_seq":0,"intent":{"viewer":null},"by":null})",
       R"({"session_id":7,"from_seq":0,"intent":"viewer"})"},
      {decoded<SubscribeReq>, R"({"session_id":7,"from_seq":0,"intent":{"viewer":1}})",
       "invalid type: integer `1`, expected unit"},
      {decoded<SubscribeReq>, R"({"session_id":7,"from_seq":0,"intent":{}})",
       "invalid value: map, expected map with a single key"},
      {decoded<SubscribeReq>, R"({"session_id":7,"from_seq":0,"intent":"Viewer"})",
       "unknown variant `Viewer`, expected one of `viewer`, `control`, `take`"},
      {decoded<SubscribeReq>, R"({"session_id":7,"from_seq":0,"intent":null})",
       "invalid type: null, expected string or map"},
      {decoded<SubscribeReq>, R"({"session_id":7,"from_seq":0,"intent":1})",
       "invalid type: integer `1`, expected string or map"},
      {decoded<ResizeReq>, R"({"session_id":1,"rows":70000,"cols":1})",
       "invalid value: integer `70000`, expected u16"},
      {decoded<ResizeReq>, "[1,2,3]", R"({"session_id":1,"rows":2,"cols":3})"},
      {decoded<UnsubscribeReq>, R"({"x":1,"session_id":4,"y":2})", R"({"session_id":4})"},
      {decoded<EndpointInputReq>, R"({"endpoint":"e"})", "missing field `data_b64`"},
  };
  run(cases);
}

// SubscribedReply follows rules of its own. It must be an object, and its role decides which other
// fields count: by is required for busy_controlled and dropped for controller. A role may be a
// name or an index from 0 to 3, so 2 reads as busy_controlled and is written back by name, while 4
// is out of range. A bad session_id is reported ahead of an unknown role even when the role comes
// first in the text.
TEST(Records, SessionRepliesAndEventsRead) {
  // An empty array is accepted for SessionsReply because its one field has a default, but fails at
  // index 0 for ExitEvent, whose session_id is required. ExitEvent does accept [1], giving a null
  // code. Nested records follow the same rules as outer ones, so a sessions list may mix objects
  // and arrays. The integer cases sit at the edges: 65535 fits a u16 and 65536 does not, and
  // 4294967296 is one more than a u32 can hold.
  const ReadCase cases[] = {
      {decoded<Spawned>, R"({"session_id":3})", R"({"session_id":3,"pid":null})"},
      {decoded<Spawned>, "[3]", R"({"session_id":3,"pid":null})"},
      {decoded<Spawned>, "[]", "invalid length 0, expected struct Spawned with 2 elements"},
      {decoded<Spawned>, R"({"session_id":3,"pid":4294967296})",
       "invalid value: integer `4294967296`, expected u32"},
      {decoded<SubscribedReply>, R"({"role":"viewer","session_id":7})",
       R"({"session_id":7,"role":"viewer"})"},
      {decoded<SubscribedReply>, R"({"session_id":7,"role":2,"by":"x"})",
       R"({"session_id":7,"role":"busy_controlled","by":"x"})"},
      {decoded<SubscribedReply>, R"({"session_id":7,"role":4})",
       "invalid value: integer `4`, expected variant index 0 <= i < 4"},
      {decoded<SubscribedReply>, R"({"session_id":7,"role":"Controller"})",
       "unknown variant `Controller`, expected one of `controller`, `viewer`, `busy_controlled`, "
       "`took_control`"},
      {decoded<SubscribedReply>, R"({"session_id":7,"role":"busy_controlled"})",
       "missing field `by`"},
      {decoded<SubscribedReply>, R"({"session_id":7,"role":"busy_controlled","by":null})",
       "invalid type: null, expected a string"},
      {decoded<SubscribedReply>, R"({"session_id":7,"role":"controller","by":"x","other":[]})",
       R"({"session_id":7,"role":"controller"})"},
      {decoded<SubscribedReply>, R"([7,"controller"])",
       "invalid type: sequence, expected struct SubscribedReply"},
      {decoded<SubscribedReply>, R"({"role":"viewer"})", "missing field `session_id`"},
      {decoded<SubscribedReply>, R"({"session_id":7})", "missing field `role`"},
      {decoded<SubscribedReply>, R"({"role":"nope","session_id":"7"})",
       R"(invalid type: string "7", expected u64)"},
      {decoded<SubscribedReply>, R"({"session_id":7,"role":null})",
       "invalid type: null, expected variant identifier"},
      {decoded<SubscribedReply>, R"({"session_id":7,"role":-1})",
       "invalid type: integer `-1`, expected variant identifier"},
      {decoded<SessionsReply>, "{}", R"({"sessions":[]})"},
      {decoded<SessionsReply>, "[]", R"({"sessions":[]})"},
      {decoded<SessionsReply>, R"({"sessions":[{"session_id":1},[2,"e",5,null]]})",
       R"({"sessions":[{"session_id":1,"endpoint":"","resume_seq":0,"controller_by":null},)"
       R"({"session_id":2,"endpoint":"e","resume_seq":5,"controller_by":null}]})"},
      {decoded<SessionsReply>, R"({"sessions":[{"session_id":1,"endpoint":null}]})",
       "invalid type: null, expected a string"},
      {decoded<SessionsReply>, R"({"sessions":[[]]})",
       "invalid length 0, expected struct SessionInfo with 4 elements"},
      {decoded<AppliedEvent>, R"({"session_id":1,"op_id":2})",
       R"({"session_id":1,"op_id":2,"applied_now":false})"},
      {decoded<AppliedEvent>, R"({"session_id":1})", "missing field `op_id`"},
      {decoded<AppliedEvent>, "[1]",
       "invalid length 1, expected struct AppliedEvent with 3 elements"},
      {decoded<ErrorEvent>, "{}", "missing field `message`"},
      {decoded<ErrorEvent>, "[]", "invalid length 0, expected struct ErrorEvent with 1 element"},
      {decoded<ExitEvent>, R"({"session_id":1})", R"({"session_id":1,"code":null})"},
      {decoded<ExitEvent>, R"({"session_id":1,"code":null})", R"({"session_id":1,"code":null})"},
      {decoded<ExitEvent>, "[1]", R"({"session_id":1,"code":null})"},
      {decoded<ExitEvent>, "[1,-2]", R"({"session_id":1,"code":-2})"},
      {decoded<ExitEvent>, "[1,2,3]", "invalid length 3, expected fewer elements in array"},
      {decoded<ExitEvent>, "[]", "invalid length 0, expected struct ExitEvent with 2 elements"},
      {decoded<OutputEvent>, "[1,2]",
       "invalid length 2, expected struct OutputEvent with 3 elements"},
      {decoded<OutputEvent>, R"({"session_id":1,"seq":18446744073709551615,"data_b64":""})",
       R"({"session_id":1,"seq":18446744073709551615,"data_b64":""})"},
      {decoded<OutputEvent>, R"("x")", R"(invalid type: string "x", expected struct OutputEvent)"},
      {decoded<SizeEvent>, R"({"session_id":1,"rows":65535,"cols":0})",
       R"({"session_id":1,"rows":65535,"cols":0})"},
      {decoded<SizeEvent>, R"({"session_id":1,"rows":65536,"cols":0})",
       "invalid value: integer `65536`, expected u16"},
      {decoded<SizeEvent>, "[1,2]", "invalid length 2, expected struct SizeEvent with 3 elements"},
      {decoded<DisplacedEvent>, R"({"session_id":1,"by":""})", R"({"session_id":1,"by":""})"},
      {decoded<DisplacedEvent>, "[1]",
       "invalid length 1, expected struct DisplacedEvent with 2 elements"},
      {decoded<ViewerEvictedEvent>, R"({"Session_id":1})", "missing field `session_id`"},
      {decoded<ViewerEvictedEvent>, "[]",
       "invalid length 0, expected struct ViewerEvictedEvent with 1 element"},
  };
  run(cases);
}

// Addresses are carried as raw JSON and their contents are not checked: {"id":1} survives
// unchanged. For NetDialReq the addr key is required but may hold null, whereas a null
// responder_addr counts as unset and disappears when written back. The kind of a presence event is
// free text too, so "renamed" passes through.
TEST(Records, NetworkRecordsRead) {
  // Whether op_id is needed depends on the record: NetStreamOpened reads without it, NetSent does
  // not. In the stream lists, [1,2,"ab",3] is long enough because the two trailing flags default
  // to false, while [1,2,"ab"] fails at index 3, where next_seq is required.
  const ReadCase cases[] = {
      {decoded<NetDialReq>, R"({"addr":{"id":"ab","addrs":[]}})",
       R"({"addr":{"id":"ab","addrs":[]}})"},
      {decoded<NetDialReq>, R"({"addr":null,"op_id":null})", R"({"addr":null})"},
      {decoded<NetDialReq>, "{}", "missing field `addr`"},
      {decoded<NetDialReq>, R"([{"id":"ab"}])", R"({"addr":{"id":"ab"}})"},
      {decoded<NetDialReq>, "[]", "invalid length 0, expected struct NetDialReq with 2 elements"},
      {decoded<PairJoinReq>, R"({"subnet":"s","code":"c","responder_addr":null})",
       R"({"subnet":"s","code":"c"})"},
      {decoded<PairJoinReq>, R"({"subnet":"s","code":"c","responder_addr":{"id":1}})",
       R"({"subnet":"s","code":"c","responder_addr":{"id":1}})"},
      {decoded<PairJoinReq>, R"({"subnet":"s"})", "missing field `code`"},
      {decoded<PairJoinReq>, "[]", "invalid length 0, expected struct PairJoinReq with 3 elements"},
      {decoded<NetStreamOpenReq>, R"({"conn_id":1,"op_id":null,"kind":"stray"})",
       R"({"conn_id":1})"},
      {decoded<NetStreamOpenReq>, "[]",
       "invalid length 0, expected struct NetStreamOpenReq with 2 elements"},
      {decoded<NetStreamSendReq>, R"([7,"QQ=="])",
       R"({"stream_id":7,"data_b64":"QQ==","finish":false})"},
      {decoded<NetStreamSendReq>, R"({"stream_id":7,"data_b64":"","finish":null})",
       "invalid type: null, expected a boolean"},
      {decoded<NetStreamSendReq>, "[7]",
       "invalid length 1, expected struct NetStreamSendReq with 4 elements"},
      {decoded<NetStatusReply>, R"({"enabled":false})",
       R"({"enabled":false,"addr":null,"conn_count":0})"},
      {decoded<NetStatusReply>, R"({"enabled":false,"conn_count":null})",
       "invalid type: null, expected u64"},
      {decoded<NetStatusReply>, "[]",
       "invalid length 0, expected struct NetStatusReply with 4 elements"},
      {decoded<NetDialed>, R"({"conn_id":1,"remote_id_hex":"ab"})",
       R"({"conn_id":1,"remote_id_hex":"ab","applied_now":false,"remote_addr":null})"},
      {decoded<NetDialed>, R"({"conn_id":1,"remote_id_hex":"ab","applied_now":null})",
       "invalid type: null, expected a boolean"},
      {decoded<NetDialed>, "[1]", "invalid length 1, expected struct NetDialed with 5 elements"},
      {decoded<NetStreamOpened>, R"({"stream_id":1,"conn_id":2,"op_id":3})",
       R"({"stream_id":1,"conn_id":2,"op_id":3,"applied_now":false})"},
      {decoded<NetStreamOpened>, "[1]",
       "invalid length 1, expected struct NetStreamOpened with 4 elements"},
      {decoded<NetSent>, R"({"stream_id":1})", "missing field `op_id`"},
      {decoded<NetSent>, "[1]", "invalid length 1, expected struct NetSent with 3 elements"},
      {decoded<NetStreamsReply>, "{}", R"({"streams":[]})"},
      {decoded<NetStreamsReply>, "[]", R"({"streams":[]})"},
      {decoded<NetStreamsReply>, R"({"streams":null})", "invalid type: null, expected a sequence"},
      {decoded<NetStreamsReply>, R"({"streams":[[1,2,"ab",3]]})",
       R"({"streams":[{"stream_id":1,"conn_id":2,"remote_id_hex":"ab","next_seq":3,"finished":false,"initiated_locally":false}]})"},
      {decoded<NetStreamsReply>, R"({"streams":[[1,2,"ab"]]})",
       "invalid length 3, expected struct NetStreamInfo with 6 elements"},
      {decoded<NetStreamsReply>,
       R"({"streams":[{"stream_id":1,"conn_id":2,"remote_id_hex":"ab","next_seq":3,"finished":null}]})",
       "invalid type: null, expected a boolean"},
      {decoded<PairJoinReply>, R"({"ok":true})", R"({"ok":true,"detail":""})"},
      {decoded<PairJoinReply>, R"({"detail":"x"})", "missing field `ok`"},
      {decoded<PairJoinReply>, R"({"ok":false,"detail":null})",
       "invalid type: null, expected a string"},
      {decoded<PairJoinReply>, "[]",
       "invalid length 0, expected struct PairJoinReply with 4 elements"},
      {decoded<NetStreamSubscribeReq>, R"({"stream_id":1})", "missing field `from_seq`"},
      {decoded<NetStreamSubscribeReq>, "[1]",
       "invalid length 1, expected struct NetStreamSubscribeReq with 2 elements"},
      {decoded<NetPresenceSubscribeReq>, "[1]", R"({"from_seq":1})"},
      {decoded<NetPresenceSubscribeReq>, "[1,2]",
       "invalid length 2, expected fewer elements in array"},
      {decoded<NetPresenceSubscribeReq>, "[]",
       "invalid length 0, expected struct NetPresenceSubscribeReq with 1 element"},
      {decoded<NetStreamData>, "[1,2]",
       "invalid length 2, expected struct NetStreamData with 3 elements"},
      {decoded<NetStreamEof>, "[1]",
       "invalid length 1, expected struct NetStreamEof with 2 elements"},
      {decoded<NetStreamEof>, "7", "invalid type: integer `7`, expected struct NetStreamEof"},
      {decoded<NetPresenceEvent>, R"({"seq":1,"kind":"renamed","conn_id":2,"remote_id_hex":"ab"})",
       R"({"seq":1,"kind":"renamed","conn_id":2,"remote_id_hex":"ab"})"},
      {decoded<NetPresenceEvent>, "[1,\"connected\",2]",
       "invalid length 3, expected struct NetPresenceEvent with 4 elements"},
  };
  run(cases);
}

// Pins the texts produced when a request can't be read or its kind is unknown, and the size of the
// request table.
TEST(Catalogue, BrokerMessages) {
  // An empty object has the right type but lacks the first required field, so the error comes from
  // the field check. The null passed further down fails earlier, on the type of the whole payload.
  auto spawn = decode_request<SpawnReq>(Json::object());
  ASSERT_FALSE(spawn);
  // decode_request puts the request's kind in front of the decoder's own message. The kind is the
  // wire name, as in net-presence-subscribe, while the type error that follows uses the record's
  // type name.
  EXPECT_EQ(spawn.error(), "bad spawn payload: missing field `program`");
  auto presence = decode_request<NetPresenceSubscribeReq>(nullptr);
  ASSERT_FALSE(presence);
  EXPECT_EQ(presence.error(),
            "bad net-presence-subscribe payload: invalid type: null, expected struct "
            "NetPresenceSubscribeReq");
  EXPECT_EQ(unknown_command_message("foo"), R"(unknown command kind "foo")");
  // The input is a"b. The expected text is a raw string, so its backslash is really in the output:
  // a quote inside the name is escaped and can't be taken for the closing one.
  EXPECT_EQ(unknown_command_message("a\"b"), R"(unknown command kind "a\"b")");
  std::size_t with_record = 0;
  for (const auto& k : kRequestKinds) with_record += k.has_record ? 1 : 0;
  EXPECT_EQ(std::size(kRequestKinds), 18u);
  // Of the 18 kinds, 13 have a record and the other 5 do not. Adding or removing a request kind
  // means updating the total, and this count too if the kind has a record.
  EXPECT_EQ(with_record, 13u);
}

// append_output_frame must give the same bytes as building an envelope and framing it with
// append_frame. Comparing the two routes, instead of storing expected bytes, means that a change
// made to just one of them fails here.
TEST(OutputFrame, SameBytesAsFramingTheEnvelope) {
  std::string chunk;
  // Multiplying by 7 and keeping the low eight bits visits all 256 byte values within the first
  // 256 steps, because 7 and 256 share no factor. The 300 bytes therefore include zeros and values
  // above 127.
  for (int i = 0; i < 300; ++i) chunk.push_back(static_cast<char>(i * 7));
  // The pairs vary how many digits the numbers take up in the frame: one digit, two digits for 10,
  // and twenty for the largest 64-bit value. A size worked out from a fixed width would fail on
  // one of them.
  const std::uint64_t ids[][2] = {
      {1, 0}, {9, 10}, {18446744073709551615ULL, 18446744073709551615ULL}};
  // Text already in the buffer shows that framing appends and leaves earlier contents alone.
  std::string buffer = "kept";
  // The lengths cover each base64 ending: 0 gives no text, 1 gives two padding signs, 2 gives one
  // and 3 gives none. 300 bytes become 400 characters without padding.
  for (std::size_t n : {0, 1, 2, 3, 300}) {
    for (const auto& [session, seq] : ids) {
      auto bytes = byte_view(std::string_view(chunk).substr(0, n));
      std::string expected = "kept";
      ASSERT_TRUE(append_frame(expected, output_envelope(session, seq, bytes)));
      // Cuts the buffer back to "kept" and so removes the previous round's frame. Without this the
      // frames would pile up and no longer match expected, which starts afresh each time.
      buffer.resize(4);
      ASSERT_TRUE(append_output_frame(buffer, session, seq, bytes));
      EXPECT_EQ(buffer, expected) << n;
      // The four bytes of "kept" are not part of the frame. output_frame_size is given the data
      // length and not the data, so its prediction must hold whatever the bytes are.
      EXPECT_EQ(buffer.size() - 4, output_frame_size(session, seq, n));
    }
  }
}

// Starts from a request that passes and spoils one field at a time, so a failure can be traced to
// that field.
TEST(Records, SpawnTextsMustBeUtf8) {
  // The accented argument shows that the check is for valid UTF-8, not for plain ASCII.
  SpawnReq ok{.program = "prog", .args = {"é"}, .rows = 1, .cols = 1};
  EXPECT_TRUE(check_texts(ok));
  struct Case {
    // The lambdas in the table capture nothing, so they convert to this plain function pointer.
    void (*spoil)(SpawnReq&);
    std::string_view field;
  };
  // The bad bytes differ in kind: \xff and \xfe never occur in UTF-8, \xc3 opens a two-byte
  // character that is cut short, \x80 is a continuation byte with nothing before it, and \xc0\xaf
  // is an overlong form of a slash. A check that looked just for impossible bytes at the start of
  // a character would miss some of them.
  const Case cases[] = {
      {[](SpawnReq& r) { r.program = "\xff"; }, "program"},
      {[](SpawnReq& r) { r.args.push_back("a\xc3"); }, "args"},
      {[](SpawnReq& r) { r.cwd = "/tmp/\x80"; }, "cwd"},
      {[](SpawnReq& r) { r.env["K"] = "\xfe"; }, "env"},
      {[](SpawnReq& r) { r.translation_binary = "\xc0\xaf"; }, "translation_binary"},
  };
  for (const auto& c : cases) {
    // A fresh copy for each case keeps earlier damage from building up; otherwise the error could
    // name a field spoiled in a previous round.
    SpawnReq bad = ok;
    c.spoil(bad);
    auto checked = check_texts(bad);
    ASSERT_FALSE(checked) << c.field;
    EXPECT_EQ(checked.error().kind, ErrorKind::InvalidInput);
    // Looks for the field name alone, so the rest of the message may be reworded without breaking
    // the test.
    EXPECT_NE(checked.error().text().find(c.field), std::string::npos);
  }
}

TEST(Records, PresenceCloneSharesNothing) {
  // Held by pointer so that the original can be destroyed before the copy is compared.
  auto original = std::make_unique<NetPresenceEvent>(NetPresenceEvent{1, "connected", 2, "ab"});
  NetPresenceEvent copy = original->clone();
  original->kind = "disconnected";
  original->remote_id_hex.clear();
  // Changing the fields first would reveal shared storage through altered values; destroying the
  // original as well means the copy can't depend on memory it owned.
  original.reset();
  // The extra parentheses keep the commas inside the braces from being read as separators between
  // macro arguments.
  EXPECT_EQ(copy, (NetPresenceEvent{1, "connected", 2, "ab"}));
}

TEST(Records, ErrorEnvelopeOfForeignBytesStillEncodes) {
  // A message carrying an operating-system text that is not UTF-8 must not stop the writer.
  std::string body = encode_envelope(error_envelope("cannot run /tmp/\xff"));
  // Requires just that the encoded body parses as JSON. How the stray byte is represented in the
  // message is left open.
  EXPECT_TRUE(parse_json(body));
}

}  // namespace
}  // namespace vyr::proto
