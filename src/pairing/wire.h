// The pairing stream's frames and messages. Every frame is a 4-byte big-endian body length
// (1 to 65,536) and one message, whose first byte names its kind. Only the joiner's four
// encoders live here; the decoder reads all eight kinds, the seed holder's included.
//
// The bytes come from a peer: every length is checked before anything is allocated for it,
// and lists grow one entry at a time instead of trusting an announced count.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/bytes.h"
#include "net/endpoint.h"
#include "pairing/transcript.h"
#include "store/roster.h"

namespace vyr::pairing {

using store::RosterEntry;
using store::Tombstone;

inline constexpr std::size_t kTotpSeedLen = 20;
// The largest frame body, and the largest field inside one.
inline constexpr std::uint32_t kPairFrameLimit = 65536;
inline constexpr std::uint32_t kPairFieldLimit = 65536;

using SubnetSeed = std::array<std::uint8_t, kTotpSeedLen>;

struct PairMessage {
  struct Abort {
    std::uint8_t reason = 0;
    std::uint64_t value = 0;
    friend bool operator==(const Abort&, const Abort&) = default;
  };
  struct Intro {
    std::string label;
    std::string machine_id;
    friend bool operator==(const Intro&, const Intro&) = default;
  };
  struct Hello {
    std::string subnet;
    std::uint64_t step = 0;
    std::optional<Intro> intro;
    friend bool operator==(const Hello&, const Hello&) = default;
  };
  struct Announce {
    std::uint64_t value = 0;
    friend bool operator==(const Announce&, const Announce&) = default;
  };
  struct Spake1 {
    Bytes msg;
    friend bool operator==(const Spake1&, const Spake1&) = default;
  };
  struct Spake2 {
    Bytes msg;
    ConfirmTag tag{};
    friend bool operator==(const Spake2&, const Spake2&) = default;
  };
  struct Confirm {
    ConfirmTag tag{};
    friend bool operator==(const Confirm&, const Confirm&) = default;
  };
  struct Done {
    bool ok = false;
    friend bool operator==(const Done&, const Done&) = default;
  };
  // Members and tombstones arrive without a subnet: theirs is left empty.
  struct Seed {
    SubnetSeed seed{};
    std::uint64_t epoch = 0;
    std::vector<RosterEntry> members;
    std::vector<Tombstone> tombstones;
    friend bool operator==(const Seed&, const Seed&) = default;
  };

  // In tag order: the index of the alternative is the tag byte.
  using Kind = std::variant<Abort, Hello, Announce, Spake1, Spake2, Confirm, Done, Seed>;
  Kind kind;

  // "Abort", "Hello", ...: the name used in "expected {}, got {}".
  std::string_view name() const;
  friend bool operator==(const PairMessage&, const PairMessage&) = default;
};

struct PairWireError {
  enum class Kind { Transport, Protocol };
  Kind kind = Kind::Protocol;
  std::string message;

  static PairWireError transport(std::string message) {
    return {Kind::Transport, std::move(message)};
  }
  static PairWireError protocol(std::string message) {
    return {Kind::Protocol, std::move(message)};
  }
  friend bool operator==(const PairWireError&, const PairWireError&) = default;
};

template <class T>
using PairResult = std::expected<T, PairWireError>;

// The joiner's encoders; each gives one message body. Lengths are written as the low 32
// bits of the byte count; the limits bind the reading side only.
Bytes encode_hello(std::string_view subnet, std::uint64_t step,
                   const std::optional<PairMessage::Intro>& intro);
Bytes encode_spake1(std::span<const std::uint8_t> msg);
Bytes encode_confirm(const ConfirmTag& tag);
Bytes encode_abort(std::uint8_t reason, std::uint64_t value);

PairResult<PairMessage> decode_message(std::span<const std::uint8_t> body);

// The body length a frame's header gives, or the protocol error that refuses it before any
// body byte is read or any buffer is allocated.
PairResult<std::uint32_t> pair_frame_length(std::span<const std::uint8_t, 4> header);

Task<PairResult<PairMessage>> read_pair_frame(net::RecvStream& recv);
// Writes the length and the body; neither flushes nor finishes the stream.
Task<PairResult<void>> write_pair_frame(net::SendStream& send, std::span<const std::uint8_t> body);
// Writes an Abort frame and, when that worked, finishes the send half (whose own failure
// is then ignored).
Task<PairResult<void>> send_abort(net::SendStream& send, std::uint8_t reason, std::uint64_t value);

}  // namespace vyr::pairing
