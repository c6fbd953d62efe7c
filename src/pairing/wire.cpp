/*
 * Turns pairing messages into bytes and back, and moves them over a stream as length-prefixed
 * frames. Reading checks the four-byte header, allocates the body, then lets the tag byte pick a
 * decoder that pulls fields in wire order from one shared reader. The first failure ends decoding
 * and is passed up unchanged. Stream failures become transport errors, while malformed lengths or
 * contents become protocol errors. Writing sends the header before the body, and an abort also
 * finishes the sending side.
 */
#include "pairing/wire.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/json.h"
#include "base/unicode.h"

namespace vyr::pairing {

namespace {

constexpr std::string_view kTruncated = "frame truncated";
constexpr std::string_view kFieldRange = "field length out of range";
constexpr std::string_view kAddressNotJson = "roster address not json";

std::unexpected<PairWireError> protocol(std::string message) {
  return std::unexpected(PairWireError::protocol(std::move(message)));
}

// Reads fields off a body, turning every shortfall into "frame truncated".
class BodyReader {
 public:
  explicit BodyReader(std::span<const std::uint8_t> body) : r_(body) {}

  // Decoders use this to tell whether an optional tail follows, so it is meaningful only between
  // fields.
  bool empty() const { return r_.remaining() == 0; }

  PairResult<std::uint8_t> u8() { return need(r_.u8()); }
  PairResult<std::uint64_t> u64() { return need(r_.u64()); }
  PairResult<std::uint32_t> count() { return need(r_.u32()); }

  // Reads exactly N bytes with no length prefix, for values whose size the protocol fixes.
  template <std::size_t N>
  PairResult<std::array<std::uint8_t, N>> raw() {
    auto bytes = need(r_.take(N));
    if (!bytes) return std::unexpected(bytes.error());
    std::array<std::uint8_t, N> out;
    std::copy(bytes->begin(), bytes->end(), out.begin());
    return out;
  }

  // The returned span points into the body being decoded, so anything kept must be copied. A
  // length of 65,536 passes the limit and 65,537 is refused; an allowed length that exceeds the
  // remaining bytes is reported as truncation instead.
  PairResult<std::span<const std::uint8_t>> field() {
    auto length = count();
    if (!length) return std::unexpected(length.error());
    if (*length > kPairFieldLimit) return protocol(std::string(kFieldRange));
    return need(r_.take(*length));
  }

  // A field whose bytes must be UTF-8; `not_utf8` is the whole error text otherwise.
  PairResult<std::string> text(std::string_view not_utf8) {
    auto bytes = field();
    if (!bytes) return std::unexpected(bytes.error());
    std::string out(bytes->begin(), bytes->end());
    if (!is_valid_utf8(out)) return protocol(std::string(not_utf8));
    return out;
  }

 private:
  // Maps an empty optional from the byte reader to the truncation error, so the read methods above
  // share one wording.
  template <class T>
  static PairResult<T> need(std::optional<T> value) {
    if (!value) return protocol(std::string(kTruncated));
    return *value;
  }

  ByteReader r_;
};

// Unwraps a PairResult inside a function returning PairResult<...>.
#define VYR_TRY(var, expr) \
  auto var = (expr);       \
  if (!var) return std::unexpected(std::move(var.error()))

PairResult<PairMessage::Kind> decode_hello(BodyReader& r) {
  PairMessage::Hello hello;
  VYR_TRY(subnet, r.text("subnet name not utf-8"));
  VYR_TRY(step, r.u64());
  hello.subnet = std::move(*subnet);
  hello.step = *step;
  // The intro has no presence flag: any byte left after the step means it must follow in full. One
  // stray byte here therefore fails as a truncated frame rather than being ignored.
  if (!r.empty()) {
    VYR_TRY(label, r.text("intro label not utf-8"));
    VYR_TRY(machine_id, r.text("intro machine id not utf-8"));
    hello.intro = PairMessage::Intro{std::move(*label), std::move(*machine_id)};
  }
  return hello;
}

PairResult<RosterEntry> decode_member(BodyReader& r) {
  RosterEntry entry;
  VYR_TRY(pubkey, r.text("roster pubkey not utf-8"));
  VYR_TRY(label, r.text("roster label not utf-8"));
  VYR_TRY(machine_id, r.text("roster machine_id not utf-8"));
  VYR_TRY(address, r.field());
  // An empty address field is accepted and leaves the entry's address at its default; a non-empty
  // one must parse as JSON.
  if (!address->empty()) {
    auto value = parse_json(
        std::string_view(reinterpret_cast<const char*>(address->data()), address->size()));
    if (!value) return protocol(std::string(kAddressNotJson));
    entry.address = std::move(*value);
  }
  VYR_TRY(last_seen, r.text("roster last_seen not utf-8"));
  VYR_TRY(lease_epoch, r.u64());
  entry.pubkey_hex = std::move(*pubkey);
  entry.label = std::move(*label);
  entry.machine_id = std::move(*machine_id);
  entry.last_seen = std::move(*last_seen);
  entry.lease_epoch = *lease_epoch;
  return entry;
}

PairResult<Tombstone> decode_tombstone(BodyReader& r) {
  VYR_TRY(pubkey, r.text("tombstone pubkey not utf-8"));
  VYR_TRY(stamp, r.text("tombstone stamp not utf-8"));
  Tombstone tombstone;
  tombstone.pubkey_hex = std::move(*pubkey);
  tombstone.stamp = std::move(*stamp);
  return tombstone;
}

PairResult<PairMessage::Kind> decode_seed(BodyReader& r) {
  PairMessage::Seed seed;
  VYR_TRY(bytes, r.raw<kTotpSeedLen>());
  VYR_TRY(epoch, r.u64());
  seed.seed = *bytes;
  seed.epoch = *epoch;
  // A seed may end after its epoch, leaving both lists empty. Once a member count is present the
  // tombstone count is required too, even when both are zero.
  if (r.empty()) return seed;
  // The counts are the peer's word only: entries are appended as they are read, so a
  // count larger than the body ends in "frame truncated" without a large reservation.
  VYR_TRY(members, r.count());
  for (std::uint32_t i = 0; i < *members; ++i) {
    VYR_TRY(member, decode_member(r));
    seed.members.push_back(std::move(*member));
  }
  VYR_TRY(tombstones, r.count());
  for (std::uint32_t i = 0; i < *tombstones; ++i) {
    VYR_TRY(tombstone, decode_tombstone(r));
    seed.tombstones.push_back(std::move(*tombstone));
  }
  return seed;
}

// Each case number must match the position of its alternative in PairMessage::Kind and the first
// byte the encoders write. A tag of 8 falls through to the default and gives "unknown frame tag
// 8".
PairResult<PairMessage::Kind> decode_kind(std::uint8_t tag, BodyReader& r) {
  switch (tag) {
    case 0: {
      VYR_TRY(reason, r.u8());
      VYR_TRY(value, r.u64());
      return PairMessage::Abort{*reason, *value};
    }
    case 1:
      return decode_hello(r);
    case 2: {
      VYR_TRY(value, r.u64());
      return PairMessage::Announce{*value};
    }
    case 3: {
      VYR_TRY(msg, r.field());
      // The bytes are copied because the span refers to the frame body, which read_pair_frame
      // drops when it returns.
      return PairMessage::Spake1{Bytes(msg->begin(), msg->end())};
    }
    case 4: {
      VYR_TRY(msg, r.field());
      VYR_TRY(tag_bytes, r.raw<kTagLen>());
      return PairMessage::Spake2{Bytes(msg->begin(), msg->end()), *tag_bytes};
    }
    case 5: {
      VYR_TRY(tag_bytes, r.raw<kTagLen>());
      return PairMessage::Confirm{*tag_bytes};
    }
    case 6: {
      VYR_TRY(flag, r.u8());
      // Any non-zero flag counts as success, not just 1.
      return PairMessage::Done{*flag != 0};
    }
    case 7:
      return decode_seed(r);
    default:
      return protocol(fmt::format("unknown frame tag {}", tag));
  }
}

#undef VYR_TRY

}  // namespace

std::string_view PairMessage::name() const {
  static constexpr std::string_view kNames[] = {"Abort",  "Hello",   "Announce", "Spake1",
                                                "Spake2", "Confirm", "Done",     "Seed"};
  // Catches a kind added without a name, but not names in the wrong order; the index lookup below
  // relies on that order.
  static_assert(std::size(kNames) == std::variant_size_v<Kind>);
  return kNames[kind.index()];
}

Bytes encode_hello(std::string_view subnet, std::uint64_t step,
                   const std::optional<PairMessage::Intro>& intro) {
  // Braces make a one-byte body holding tag 1; parentheses would ask for a size instead. With
  // subnet "lab" and no intro the body is 1 + 4 + 3 + 8 = 16 bytes.
  Bytes out{1};
  put_field(out, subnet);
  put_u64(out, step);
  // Leaving the intro out writes nothing at all, which the decoder recognises by the body ending
  // after the step.
  if (intro) {
    put_field(out, intro->label);
    put_field(out, intro->machine_id);
  }
  return out;
}

Bytes encode_spake1(std::span<const std::uint8_t> msg) {
  Bytes out{3};
  put_field(out, msg);
  return out;
}

// The tag goes out without a length, since the decoder reads exactly kTagLen bytes: 33 bytes in
// all with the kind byte.
Bytes encode_confirm(const ConfirmTag& tag) {
  Bytes out{5};
  put_bytes(out, tag);
  return out;
}

Bytes encode_abort(std::uint8_t reason, std::uint64_t value) {
  // Two list elements, the kind byte 0 and then the reason; with the value the body is 10 bytes.
  Bytes out{0, reason};
  put_u64(out, value);
  return out;
}

// An empty body fails at the tag read as truncated. The message owns its data, so the body may be
// released afterwards.
PairResult<PairMessage> decode_message(std::span<const std::uint8_t> body) {
  BodyReader r(body);
  auto tag = r.u8();
  if (!tag) return std::unexpected(tag.error());
  auto kind = decode_kind(*tag, r);
  if (!kind) return std::unexpected(std::move(kind.error()));
  // Bytes after the last field are ignored, for every kind.
  return PairMessage{std::move(*kind)};
}

PairResult<std::uint32_t> pair_frame_length(std::span<const std::uint8_t, 4> header) {
  const std::uint32_t length = load_be<std::uint32_t>(header);
  // Zero is refused because a body needs at least its kind byte. A header of 00 00 01 00 gives 256
  // and passes.
  if (length == 0 || length > kPairFrameLimit) {
    return protocol(fmt::format("frame length {} out of range", length));
  }
  return length;
}

namespace {

Bytes pair_frame_header(std::span<const std::uint8_t> body) {
  Bytes header;
  put_u32(header, static_cast<std::uint32_t>(body.size()));
  return header;
}

// Prefixes the failed step to the I/O text, as in "read len: ...", so the log shows whether header
// or body was involved.
PairWireError transport_error(std::string_view what, const IoError& error) {
  return PairWireError::transport(std::string(what) + ": " + error.text());
}

}  // namespace

// The stream is held by reference across suspensions, so it must outlive the task. After an error
// the stream may sit in the middle of a frame, so a later read cannot count on starting at a
// header.
Task<PairResult<PairMessage>> read_pair_frame(net::RecvStream& recv) {
  std::array<std::uint8_t, 4> header;
  auto reading_header = recv.read_exact(header);
  Status read = co_await std::move(reading_header);
  if (!read) co_return std::unexpected(transport_error("read len", read.error()));
  auto length = pair_frame_length(header);
  if (!length) co_return std::unexpected(length.error());
  // The size is at most kPairFrameLimit here, because the length check has already passed.
  Bytes body(*length);
  auto reading_body = recv.read_exact(body);
  read = co_await std::move(reading_body);
  if (!read) co_return std::unexpected(transport_error("read body", read.error()));
  co_return decode_message(body);
}

// The body is a view and must stay alive until the task completes. Header and body are separate
// writes, so a failure in the second leaves the peer with a length whose body is incomplete; two
// writers on one stream must not interleave.
Task<PairResult<void>> write_pair_frame(net::SendStream& send, std::span<const std::uint8_t> body) {
  const Bytes header = pair_frame_header(body);
  auto writing_header = send.write_all(header);
  Status written = co_await std::move(writing_header);
  if (!written) co_return std::unexpected(transport_error("write len", written.error()));
  auto writing_body = send.write_all(body);
  written = co_await std::move(writing_body);
  if (!written) co_return std::unexpected(transport_error("write body", written.error()));
  co_return PairResult<void>{};
}

Task<PairResult<void>> send_abort(net::SendStream& send, std::uint8_t reason, std::uint64_t value) {
  // Kept as a local so the bytes outlive the write, which holds just a span of them.
  const Bytes body = encode_abort(reason, value);
  auto writing = write_pair_frame(send, body);
  PairResult<void> written = co_await std::move(writing);
  // A failed write returns here without finishing the stream.
  if (!written) co_return written;
  auto finishing = send.finish();
  (void)co_await std::move(finishing);  // the abort is out; a failure to finish changes nothing
  co_return PairResult<void>{};
}

}  // namespace vyr::pairing
