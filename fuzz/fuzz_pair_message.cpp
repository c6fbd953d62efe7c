// A pairing message body from a peer. Whatever decodes must survive a round trip through
// the encoders (the joiner's own and the seed holder's test encoders) unchanged, and a
// refusal must carry one of the fixed texts.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "check.h"
#include "pairing/pair_responder.h"
#include "pairing/wire.h"

namespace {

using vyr::pairing::PairMessage;
namespace responder = vyr::pairing::responder;

// Turns each alternative of the decoded variant back into a body when handed to `std::visit`.
// Every kind needs an overload here, since a variant alternative without one does not compile.
struct Encode {
  vyr::Bytes operator()(const PairMessage::Abort& m) {
    return vyr::pairing::encode_abort(m.reason, m.value);
  }
  vyr::Bytes operator()(const PairMessage::Hello& m) {
    return vyr::pairing::encode_hello(m.subnet, m.step, m.intro);
  }
  vyr::Bytes operator()(const PairMessage::Announce& m) {
    return responder::encode_announce(m.value);
  }
  vyr::Bytes operator()(const PairMessage::Spake1& m) { return vyr::pairing::encode_spake1(m.msg); }
  vyr::Bytes operator()(const PairMessage::Spake2& m) {
    return responder::encode_spake2(m.msg, m.tag);
  }
  vyr::Bytes operator()(const PairMessage::Confirm& m) {
    return vyr::pairing::encode_confirm(m.tag);
  }
  vyr::Bytes operator()(const PairMessage::Done& m) { return responder::encode_done(m.ok); }
  vyr::Bytes operator()(const PairMessage::Seed& m) {
    return responder::encode_seed(m.seed, m.epoch, m.members, m.tombstones);
  }
};

// Matches whole texts, so a decoder error that is reworded or added has to be entered here too, or
// the target reports it as a failure.
bool is_fixed_text(const std::string& text) {
  static const char* const kTexts[] = {
      "frame truncated",
      "field length out of range",
      "subnet name not utf-8",
      "intro label not utf-8",
      "intro machine id not utf-8",
      "roster pubkey not utf-8",
      "roster label not utf-8",
      "roster machine_id not utf-8",
      "roster last_seen not utf-8",
      "tombstone pubkey not utf-8",
      "tombstone stamp not utf-8",
      "roster address not json",
  };
  for (const char* t : kTexts) {
    if (text == t) return true;
  }
  // This text goes on after the tag prefix, so only its start can be compared.
  return text.starts_with("unknown frame tag ");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto message = vyr::pairing::decode_message(std::span<const std::uint8_t>(data, size));
  if (!message) {
    vyr::fuzz::check(message.error().kind == vyr::pairing::PairWireError::Kind::Protocol,
                     "a body only breaks the format");
    vyr::fuzz::check(is_fixed_text(message.error().message), "a fixed error text");
    return 0;
  }
  // The size test comes first so that an empty body is never indexed. The variant's order is tied
  // to the wire tags: a body starting with byte 2 must decode to the alternative at index 2, so
  // reordering the alternatives breaks this check.
  vyr::fuzz::check(size > 0 && data[0] == message->kind.index(), "the tag byte names the kind");
  const vyr::Bytes again = std::visit(Encode{}, message->kind);
  auto decoded_again = vyr::pairing::decode_message(again);
  // Messages are compared, not bytes, so this does not require `again` to equal the input.
  // `has_value` is tested before the dereference.
  vyr::fuzz::check(decoded_again.has_value() && *decoded_again == *message,
                   "encoding a decoded message and decoding it again gives the same message");
  return 0;
}
