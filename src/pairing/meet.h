// The rendezvous meet: one attempt to find a subnet's seed holder when no address is
// given. The joiner probes the rendezvous identities of the previous, the current and the
// next slot at once (pairing/rendezvous.h), each probe asking the answering endpoint for
// the seed holder's address; the first address that arrives wins, the other probes are
// cancelled at once, and the joiner connects to that address with the pairing protocol.
// There is no fallback to a later answer: retrying is the caller's decision.
//
// Probe exchange on one stream of a "vyr-core/pair-meet/0" connection:
//   joiner -> one byte 0x01, then the end of its sending direction
//   holder -> 32-bit big-endian length (at most 4096), then the JSON text of an address
//   joiner closes the connection with code 0 and the reason "met"
//
// Each probe runs as its own task and owns its own handle of the endpoint, so a probe that
// is cancelled or outlives the meet touches nothing of the caller's.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "base/task.h"
#include "net/endpoint.h"

namespace vyr::pairing {

// A probe covers connecting, the exchange and decoding: a silent or slow answering side
// gives up its slot to the others well within the caller's 500 ms retry rhythm of 75 s.
inline constexpr std::chrono::milliseconds kMeetProbeLimit{7000};
// The reply is one endpoint address: an id and a handful of transport addresses.
inline constexpr std::uint32_t kMeetReplyLimit = 4096;
inline constexpr std::uint8_t kMeetProbeByte = 0x01;
inline constexpr std::uint64_t kMeetCloseCode = 0;
inline constexpr std::string_view kMeetCloseReason = "met";

struct MeetError {
  enum class Kind { Transport, Protocol };
  Kind kind = Kind::Protocol;
  net::EndpointError endpoint;  // Transport only
  std::string detail;           // Protocol only

  static MeetError transport(net::EndpointError error) {
    return {Kind::Transport, std::move(error), {}};
  }
  static MeetError protocol(std::string detail) { return {Kind::Protocol, {}, std::move(detail)}; }
  // "rendezvous meet: {}" with the endpoint error, or "rendezvous meet protocol error: {}".
  std::string text() const;
  friend bool operator==(const MeetError&, const MeetError&) = default;
};

template <class T>
using MeetResult = std::expected<T, MeetError>;

// One attempt: probes for the slots around `slot` of `subnet`, then one connect with the
// pairing protocol to the first address reported.
Task<MeetResult<net::ConnectionPtr>> meet(
    net::EndpointPtr endpoint, std::string subnet, std::uint64_t slot,
    std::chrono::steady_clock::duration probe_limit = kMeetProbeLimit);

// `meet_probe` of the address that holds only `identity` (the endpoint's lookup finds
// where it answers), stopped where it stands when `limit` passes first.
Task<MeetResult<net::EndpointAddr>> probe_with_timeout(
    net::EndpointPtr endpoint, net::EndpointId identity,
    std::chrono::steady_clock::duration limit = kMeetProbeLimit);

// One probe: the address the answering side reports.
Task<MeetResult<net::EndpointAddr>> meet_probe(net::EndpointPtr endpoint, net::EndpointAddr addr);

}  // namespace vyr::pairing
