// The client library of the broker protocol, for a program in the "brain" role.
//
//   auto client = BrainClient::connect(pipe_name, 1);     // connects, sends the hello
//   auto spawned = client->spawn(request);                 // waits for "spawned" or "error"
//   while (auto event = client->next_event()) { ... }      // one typed event per call
//   client->kill();                                        // the last spawned session
//
// Synchronous and single-threaded: every call blocks on the pipe and nothing runs in the
// background. Dropping the client closes its connection.
//
// Sequence checks: "output" events carry one count for the whole client starting at 0,
// each network stream's "net-stream-data" a count starting at its first chunk's number,
// and "net-presence-event" a count starting at its first event's number. A number below
// the count is a repeat and is dropped silently; one above it is a gap, reported as an
// invalid-data error of that call (the event is gone; the count stays, so later calls go
// on from there). After a number at the 64-bit maximum there is no next one: every later
// event of that count is a gap.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "base/io_error.h"
#include "platform/local_socket.h"
#include "proto/codec.h"
#include "proto/msg.h"

namespace vyr::proto {

// An "output" event whose Base64 has been decoded.
struct OutputChunk {
  std::uint64_t session_id = 0;
  std::uint64_t seq = 0;
  std::vector<std::byte> bytes;
  friend bool operator==(const OutputChunk&, const OutputChunk&) = default;
};

// A "net-stream-data" event whose Base64 has been decoded.
struct StreamChunk {
  std::uint64_t stream_id = 0;
  std::uint64_t seq = 0;
  std::vector<std::byte> bytes;
  friend bool operator==(const StreamChunk&, const StreamChunk&) = default;
};

// The message of an "error" event.
struct BrokerError {
  std::string message;
  friend bool operator==(const BrokerError&, const BrokerError&) = default;
};

// One reply or event. Kinds the client does not decode ("endpoint-injected",
// "brain-restarted", anything unknown) come as the whole `Envelope`.
using BrainEvent =
    std::variant<OutputChunk, Spawned, ExitEvent, SubscribedReply, SizeEvent, DisplacedEvent,
                 ViewerEvictedEvent, AppliedEvent, NetStatusReply, NetDialed, NetStreamOpened,
                 NetSent, NetStreamsReply, SessionsReply, PairJoinReply, StreamChunk, NetStreamEof,
                 NetPresenceEvent, BrokerError, Envelope>;

inline constexpr std::string_view kNoActiveSession = "no active session";

class BrainClient {
 public:
  // Connects and sends the hello; reads nothing (the broker never answers a hello, so a
  // refused one shows later as the end of the stream). `n` is kept and not used.
  static Result<BrainClient> connect(std::string_view name, std::uint64_t n);

  BrainClient(BrainClient&&) noexcept = default;
  BrainClient& operator=(BrainClient&&) noexcept = default;

  // Sends one request envelope of `kind`.
  Status send(std::string_view kind, Json payload);
  // Sends the spawn request and reads until its "spawned" reply (which makes that session
  // the active one) or an "error" event (an error of kind other with its message). Events
  // in between are dropped, but "output" still moves the output count. Texts of the request
  // that are not UTF-8 are refused before anything is sent.
  Result<Spawned> spawn(const SpawnReq& request);
  // Sends a kill for the active session and reads nothing.
  Status kill();
  Result<std::uint64_t> active_session() const;
  // The next event, after the sequence checks; waits without a time limit.
  Result<BrainEvent> next_event();
  // The next envelope as it arrives, unchecked.
  Result<Envelope> read_envelope();

  std::uint64_t n() const { return n_; }

 private:
  // The next number a count expects; none once a number at the 64-bit maximum was taken.
  struct Count {
    std::optional<std::uint64_t> next;
  };

  BrainClient(platform::LocalStream stream, std::uint64_t n) : stream_(std::move(stream)), n_(n) {}

  enum class SeqVerdict { Accept, Drop, Gap };
  // Judges `seq` against `count`; on Accept the count has moved past it.
  static SeqVerdict check_seq(Count& count, std::uint64_t seq);
  // The number a count wants, in decimal (2^64 once it is used up).
  static std::string wanted(const Count& count);

  using Decoded = Result<std::optional<BrainEvent>>;  // none: a repeat, dropped
  Decoded decode_event(Envelope envelope);
  template <class R>
  Decoded plain_event(Envelope& envelope);
  Decoded output_event(Envelope& envelope);
  Decoded stream_event(Envelope& envelope);
  Decoded presence_event(Envelope& envelope);
  Decoded error_event(Envelope& envelope);

  platform::LocalStream stream_;
  std::uint64_t n_ = 0;
  std::optional<std::uint64_t> active_session_;
  Count output_seq_{0};
  std::optional<Count> presence_seq_;
  std::unordered_map<std::uint64_t, Count> stream_seqs_;
};

}  // namespace vyr::proto
