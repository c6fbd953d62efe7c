// The seed holder's side of pairing, for tests only (never linked into the daemon): it
// answers ceremonies on its own endpoint (the responding role of the transcript, SPAKE2
// side B), binds the rendezvous identities of slot - 1, slot and slot + 1 and answers
// probes with its ceremony address, and can be scripted to misbehave at each step.
//
// It works over any endpoint: the test hands it a way to bind one with a given key. Its
// tasks run on the test's run time; it records what the joiner did, and the test thread
// waits on those records (never on a timer).
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/runtime.h"
#include "net/endpoint.h"
#include "pairing/wire.h"
#include "store/identity.h"

namespace vyr::pairing::testing {

// Binds an endpoint with `key` as its identity that accepts `protocols`.
using BindEndpoint = std::function<net::EndpointPtr(const store::SigningKey& key,
                                                    std::vector<std::string> protocols)>;

// The points at which the seed holder answers the joiner.
enum class HolderPoint { Announce, Spake2, Done, Seed };

// What the holder does at a point instead of its proper answer.
struct HolderAction {
  enum class Kind { Send, Silent };
  Kind kind = Kind::Silent;
  Bytes body;  // Send: one message body, written as one frame

  static HolderAction send(Bytes body) { return {Kind::Send, std::move(body)}; }
  // Sends nothing and keeps the stream open until the joiner goes away.
  static HolderAction silent() { return {Kind::Silent, {}}; }
};

struct CeremonyScript {
  std::string code;  // the code issued for every step
  std::uint64_t announce = 0x0123456789abcdef;
  SubnetSeed seed{};
  std::uint64_t epoch = 0;
  std::vector<RosterEntry> members;  // without subnet names, as on the wire
  std::vector<Tombstone> tombstones;
  bool wrong_tag = false;  // one bit of the holder's tag flipped
  std::map<HolderPoint, HolderAction> replace;
};

// What the holder saw of one ceremony.
struct CeremonyRecord {
  std::vector<PairMessage> received;  // every frame the joiner sent, in order
  bool joiner_finished = false;       // the joiner ended its sending direction cleanly
  std::optional<bool> joiner_tag_ok;  // whether a Confirm's tag verified, once one came
};

// How one rendezvous identity answers a probe.
struct ProbeScript {
  enum class Kind {
    Answer,  // the length and the JSON text of `address` (the ceremony address by default)
    Length,  // the length `length`, then that many bytes: the address padded with blanks,
             // or its first bytes
    Silent,  // keeps the stream open and never replies
    Hangup,  // closes the connection at once
  };
  Kind kind = Kind::Answer;
  std::uint32_t length = 0;
  std::optional<net::EndpointAddr> address;
};

// What one rendezvous identity saw.
struct ProbeRecord {
  std::size_t probes = 0;              // connections accepted
  std::vector<net::CloseInfo> closes;  // how each of them ended, in the order they ended
};

class SeedHolder {
 public:
  SeedHolder(Runtime& runtime, BindEndpoint bind, CeremonyScript script);
  SeedHolder(const SeedHolder&) = delete;
  SeedHolder& operator=(const SeedHolder&) = delete;
  // Ends its accept loops, then closes every endpoint it bound, which ends its other tasks.
  ~SeedHolder();

  const net::EndpointPtr& ceremony_endpoint() const { return ceremony_; }
  net::EndpointAddr ceremony_addr() const { return ceremony_->local_addr(); }

  // Binds the rendezvous identities of slot - 1 (slot 0 at slot 0), slot and slot + 1 of
  // `subnet`; `scripts` go in that order. Two window places with the same identity share
  // one endpoint and the first of their scripts.
  void serve_rendezvous(std::string_view subnet, std::uint64_t slot,
                        std::array<ProbeScript, 3> scripts);

  // The record of the ceremony numbered `index` (from 0) once it has ended on the holder's
  // side; none when it has not within `limit`.
  std::optional<CeremonyRecord> wait_ceremony(std::size_t index, std::chrono::milliseconds limit);
  // The record of the window place `place` (0, 1, 2) once `closes` of its connections have
  // ended; none when they have not within `limit`.
  std::optional<ProbeRecord> wait_probe_closes(std::size_t place, std::size_t closes,
                                               std::chrono::milliseconds limit);
  ProbeRecord probe_record(std::size_t place);

  struct Shared;

 private:
  Runtime& runtime_;
  BindEndpoint bind_;
  net::EndpointPtr ceremony_;
  std::vector<net::EndpointPtr> rendezvous_;
  std::array<std::size_t, 3> place_endpoint_{};  // which rendezvous endpoint serves a place
  std::shared_ptr<Shared> shared_;
  // The accept loops, ended before the endpoints close: an accept parked in an endpoint that
  // closes under it is left to the endpoint, whose in-memory form then reads freed memory.
  std::unique_ptr<JoinSet<void>> accepts_;
};

}  // namespace vyr::pairing::testing
