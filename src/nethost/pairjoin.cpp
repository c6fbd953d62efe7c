/*
 * Adapts the pairing library's join to the broker's interface. `pairing_join_driver` builds a
 * callable that holds the identity folder and base settings; each call completes a copy of those
 * settings, runs the join and passes a failure through `pair_join_failure`. Unless the settings
 * bring their own source, the machine's facts come from `machine_facts_at`.
 */
#include "nethost/pairjoin.h"

#include <utility>

#include "store/epoch.h"
#include "store/machineid.h"

namespace vyr::nethost {

broker::PairJoinFailure pair_join_failure(const pairing::PairJoinError& error) {
  using K = pairing::PairJoinError::Kind;
  using C = broker::PairJoinClass;
  // Stays in force for a kind value that matches no case below.
  C cls = C::Other;
  switch (error.kind) {
    case K::NoSeedHolder:
      cls = C::NoSeedHolder;
      break;
    case K::WrongCode:
      cls = C::WrongCode;
      break;
    case K::Busy:
      cls = C::Busy;
      break;
    case K::UnknownSubnet:
      cls = C::UnknownSubnet;
      break;
    case K::ClockSkew:
      cls = C::ClockSkew;
      break;
    case K::Other:
      cls = C::Other;
      break;
  }
  return broker::PairJoinFailure{
      .cls = cls,
      .retry_after_secs = cls == C::Busy ? error.retry_after_secs : std::nullopt,
      .detail = error.display(),
  };
}

// The system's machine id is preferred and the one persisted in `identity` is the fallback; either
// is hashed before it enters the facts. With neither, `machine_id` stays empty and the join can
// still go on.
pairing::MachineFacts machine_facts_at(const store::Path& identity) {
  std::optional<std::string> machine;
  if (auto guid = store::machine_guid()) {
    machine = store::hash_machine_id(*guid);
  } else if (auto persisted = store::persisted_machine_id_at(identity)) {
    machine = store::hash_machine_id(*persisted);
  }
  return pairing::MachineFacts{
      .host_name = store::host_name(),
      .machine_id = std::move(machine),
      .lease_epoch = store::EpochCounter::load_from(identity / "epoch").value(),
  };
}

PairJoinDriver pairing_join_driver(store::Path identity, pairing::PairJoinSettings base) {
  return [identity = std::move(identity), base = std::move(base)](
             Runtime& runtime, net::EndpointPtr endpoint, const std::string& subnet,
             const std::string& code, std::optional<net::EndpointAddr> responder)
             -> std::expected<std::string, broker::PairJoinFailure> {
    // A fresh copy per call, because the driver is reused and `run_pair_join` takes the settings
    // by move.
    pairing::PairJoinSettings settings = base;
    if (!settings.paths) {
      settings.paths = pairing::PairStorePaths{identity / "subnet.json", identity / "roster.json",
                                               identity / "peer-addrs.json"};
    }
    // Passed as a callable, so the epoch and ids are read when the join asks for them, not when
    // the driver is built.
    if (!settings.machine) settings.machine = [identity] { return machine_facts_at(identity); };
    auto joined = pairing::run_pair_join(runtime, std::move(endpoint), subnet, code,
                                         std::move(responder), std::move(settings));
    if (!joined) return std::unexpected(pair_join_failure(joined.error()));
    return std::move(*joined);
  };
}

}  // namespace vyr::nethost
