#include "pairing/pairhost.h"

#include <fmt/format.h>

#include <asio/co_spawn.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>

#include <cstdio>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <utility>

#include "pairing/ntp.h"
#include "pairing/rendezvous.h"
#include "store/epoch.h"
#include "store/machineid.h"
#include "store/peeraddrs.h"
#include "store/storelock.h"

namespace vyr::pairing {

namespace {

// The stores a ceremony writes into. Shared with the ceremony's task so that a ceremony
// abandoned at its limit never refers to stores that are gone.
struct Received {
  store::SubnetStore subnets;
  store::RosterStore roster;
};

Task<JoinOutcome> ceremony_keeping(std::shared_ptr<Received> received,
                                   net::ConnectionPtr connection, store::VerifyingKey own_key,
                                   std::string subnet, std::string code, std::uint64_t now,
                                   std::uint64_t lag, std::optional<Intro> intro) {
  auto ceremony = join_ceremony(std::move(connection), own_key, std::move(subnet), std::move(code),
                                received->subnets, received->roster, now, lag, std::move(intro));
  JoinOutcome outcome = co_await std::move(ceremony);
  co_return outcome;
}

// The whole seconds a limit allows, rounded up so a limit is never reported as shorter.
std::uint64_t whole_secs(std::chrono::steady_clock::duration limit) {
  return static_cast<std::uint64_t>(std::chrono::ceil<std::chrono::seconds>(limit).count());
}

PairJoinError ceremony_exceeded(std::chrono::steady_clock::duration limit) {
  return PairJoinError::other(fmt::format("ceremony exceeded {}s", whole_secs(limit)));
}

// One ceremony under the limit: its outcome, or none when the limit passed first.
Task<std::optional<JoinOutcome>> bounded_ceremony(
    std::shared_ptr<Received> received, net::ConnectionPtr connection,
    const net::Endpoint& endpoint, const std::string& subnet, const std::string& code,
    const std::optional<Intro>& intro, std::uint64_t lag, const PairJoinSettings& settings) {
  auto ceremony =
      ceremony_keeping(std::move(received), std::move(connection), net::local_endpoint_id(endpoint),
                       subnet, code, settings.now(), lag, intro);
  auto bounded = run_bounded(settings.ceremony_limit, std::move(ceremony));
  std::optional<JoinOutcome> outcome = co_await std::move(bounded);
  co_return outcome;
}

std::optional<Intro> intro_of(const MachineFacts& machine) {
  if (!machine.host_name || !machine.machine_id) return std::nullopt;
  return Intro{*machine.host_name, *machine.machine_id};
}

void write_line(std::string_view line) {
  std::fputs(fmt::format("{}\n", line).c_str(), stderr);
}

// The saving step, under the store lock: load afresh, apply what the ceremony received,
// record the seed holder, save the seed, register this machine, save the roster.
std::expected<void, PairJoinError> save_join(const Received& received,
                                             const net::Connection& connection,
                                             std::string_view subnet, std::string_view own_key,
                                             const PairJoinSettings& settings) {
  PairStorePaths paths;
  if (settings.paths) {
    paths = *settings.paths;
  } else {
    auto home = home_store_paths();
    if (!home) {
      const store::SubnetStoreError error{store::SubnetStoreErrorKind::Io, home.error().text()};
      return std::unexpected(PairJoinError::other(fmt::format("seed save: {}", error.display())));
    }
    paths = std::move(*home);
  }
  const MachineFacts machine = settings.machine_facts();
  // Read before the lock: the ceremony clock may ask a time server when its cache has
  // lapsed, and mesh sync waits on the same lock.
  const std::uint64_t now = settings.now();

  std::lock_guard lock(store::identity_store_lock());
  store::SubnetStore subnets = store::SubnetStore::load_from(paths.subnet);
  store::RosterStore roster = store::RosterStore::load_from(paths.roster);
  apply_received(received.subnets, received.roster, subnets, roster);

  const std::string holder_key = pubkey_hex_of_endpoint_id(connection);
  record_responder_addr(connection, holder_key, paths.peer_addrs);
  upsert_responder(roster, subnet, connection, now);
  if (auto saved = subnets.save_to(paths.subnet); !saved) {
    return std::unexpected(
        PairJoinError::other(fmt::format("seed save: {}", saved.error().display())));
  }
  register_self_in_subnets(roster, subnets, own_key, machine, now);
  if (auto saved = roster.save_to(paths.roster); !saved) {
    return std::unexpected(
        PairJoinError::other(fmt::format("roster save: {}", saved.error().display())));
  }
  return {};
}

template <class T>
Task<std::optional<T>> as_optional(Task<T> task) {
  T value = co_await std::move(task);
  co_return std::optional<T>(std::move(value));
}

// The driver on a strand of its own, as the run time's bounds and join sets run theirs
// (asio hands the result back through a default-constructible value, hence the optional).
Task<PairJoinResult> driver_on_strand(net::EndpointPtr endpoint, std::string subnet,
                                      std::string code, std::optional<net::EndpointAddr> responder,
                                      PairJoinSettings settings) {
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  auto driver =
      as_optional(pair_join_driver(std::move(endpoint), std::move(subnet), std::move(code),
                                   std::move(responder), std::move(settings)));
  auto spawned = asio::co_spawn(strand, std::move(driver), asio::use_awaitable);
  std::optional<PairJoinResult> result = co_await std::move(spawned);
  co_return std::move(*result);
}

}  // namespace

std::string PairJoinError::display() const {
  switch (kind) {
    case Kind::NoSeedHolder:
      return fmt::format("no seed-holder found: {}", text);
    case Kind::WrongCode:
      return "pairing confirmation failed (wrong code?)";
    case Kind::Busy:
      if (retry_after_secs)
        return fmt::format("rate-limited \u2014 retry in {}s", *retry_after_secs);
      return "responder busy with another ceremony";
    case Kind::UnknownSubnet:
      return fmt::format("responder holds no subnet '{}'", text);
    case Kind::ClockSkew:
      return "TOTP step rejected \u2014 check this machine's clock";
    case Kind::Other:
      return text;
  }
  return text;
}

MachineFacts this_machine() {
  return MachineFacts{store::host_name(), store::machine_id(), store::load_epoch().value()};
}

Result<PairStorePaths> home_store_paths() {
  auto subnet = store::subnet_path();
  if (!subnet) return std::unexpected(subnet.error());
  auto roster = store::roster_path();
  if (!roster) return std::unexpected(roster.error());
  auto peer_addrs = store::peer_addrs_path();
  if (!peer_addrs) return std::unexpected(peer_addrs.error());
  return PairStorePaths{std::move(*subnet), std::move(*roster), std::move(*peer_addrs)};
}

std::uint64_t PairJoinSettings::now() const {
  return clock ? clock() : ceremony_now();
}

MachineFacts PairJoinSettings::machine_facts() const {
  return machine ? machine() : this_machine();
}

PairJoinError pair_error_from_outcome(const JoinOutcome& outcome) {
  using K = JoinOutcome::Kind;
  switch (outcome.kind) {
    case K::Transport:
    case K::Protocol:
      return PairJoinError::other(outcome.text);
    case K::Busy:
      return PairJoinError::busy(outcome.retry_after_secs);
    case K::StepRejected:
      return PairJoinError::clock_skew();
    case K::UnknownSubnet:
      return PairJoinError::unknown_subnet(outcome.text);
    case K::ConfirmationFailed:
      return PairJoinError::wrong_code();
    case K::Joined:
      break;
  }
  // A joined outcome is no failure; a caller asking for one has lost track of its state.
  throw std::logic_error("pair_error_from_outcome: the ceremony joined");
}

Task<PairConnectionResult> acquire_pair_connection(net::EndpointPtr endpoint, std::string subnet,
                                                   std::optional<net::EndpointAddr> responder,
                                                   PairJoinSettings settings) {
  if (responder) {
    // Tried once: a given address that does not answer is the user's to correct, and the
    // endpoint layer has already spent its own handshake bound on it.
    auto connecting =
        net::connect_with_label(endpoint, std::move(*responder), std::string(net::kPairProtocol));
    net::EndpointResult<net::ConnectionPtr> connected = co_await std::move(connecting);
    if (!connected)
      co_return std::unexpected(PairJoinError::no_seed_holder(connected.error().text()));
    co_return std::move(*connected);
  }
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    // The slot is read afresh for every attempt: the loop outlasts several slots.
    const std::uint64_t slot = step_of(settings.now()).step;
    auto attempt = meet(endpoint, subnet, slot, settings.probe_limit);
    MeetResult<net::ConnectionPtr> met = co_await std::move(attempt);
    if (met) co_return std::move(*met);
    // Tested only after a failed attempt, so the last one may end past the bound.
    if (std::chrono::steady_clock::now() - start >= settings.meet_give_up) {
      co_return std::unexpected(PairJoinError::no_seed_holder(met.error().text()));
    }
    auto pause = sleep_for(settings.meet_retry_pause);
    co_await std::move(pause);
  }
}

Task<PairJoinResult> pair_join_driver(net::EndpointPtr endpoint, std::string subnet,
                                      std::string code, std::optional<net::EndpointAddr> responder,
                                      PairJoinSettings settings) {
  const MachineFacts machine = settings.machine_facts();
  const std::optional<Intro> intro = intro_of(machine);

  auto acquiring = acquire_pair_connection(endpoint, subnet, responder, settings);
  PairConnectionResult connection = co_await std::move(acquiring);
  if (!connection) co_return std::unexpected(std::move(connection.error()));

  auto received = std::make_shared<Received>();
  auto first =
      bounded_ceremony(received, *connection, *endpoint, subnet, code, intro, kFirstLag, settings);
  std::optional<JoinOutcome> outcome = co_await std::move(first);
  if (!outcome) co_return std::unexpected(ceremony_exceeded(settings.ceremony_limit));

  if (outcome->kind == JoinOutcome::Kind::ConfirmationFailed) {
    // The code may have been issued for the step that has just ended. Whatever goes wrong
    // on the retry, the user is told about the code, not about the retry.
    const PairJoinError pending = PairJoinError::wrong_code();
    connection->reset();
    auto pause = sleep_for(settings.retry_pause);
    co_await std::move(pause);
    auto reacquiring = acquire_pair_connection(endpoint, subnet, responder, settings);
    connection = co_await std::move(reacquiring);
    if (!connection) co_return std::unexpected(pending);
    received = std::make_shared<Received>();
    auto second = bounded_ceremony(received, *connection, *endpoint, subnet, code, intro, kRetryLag,
                                   settings);
    outcome = co_await std::move(second);
    if (!outcome || outcome->kind != JoinOutcome::Kind::Joined) co_return std::unexpected(pending);
    write_line(kCodeRotatedLine);
  } else if (outcome->kind != JoinOutcome::Kind::Joined) {
    co_return std::unexpected(pair_error_from_outcome(*outcome));
  }

  // The ceremony has confirmed the seed holder: only now may its address, its roster and
  // its seed reach the files.
  const std::string own_key = net::local_endpoint_id_hex(*endpoint);
  if (auto saved = save_join(*received, **connection, subnet, own_key, settings); !saved) {
    co_return std::unexpected(std::move(saved.error()));
  }
  co_return fmt::format("joined subnet '{}'", subnet);
}

PairJoinResult run_pair_join(Runtime& runtime, net::EndpointPtr endpoint, std::string subnet,
                             std::string code, std::optional<net::EndpointAddr> responder,
                             PairJoinSettings settings) {
  return block_on(runtime, driver_on_strand(std::move(endpoint), std::move(subnet), std::move(code),
                                            std::move(responder), std::move(settings)));
}

std::optional<Json> remote_addr_json(const net::Connection& connection) {
  const net::EndpointAddr addr = net::connection_remote_addr(connection);
  if (addr.addrs.empty()) return std::nullopt;
  return net::endpoint_addr_to_json(addr);
}

std::string pubkey_hex_of_endpoint_id(const net::Connection& connection) {
  return net::endpoint_id_hex(connection.remote_id());
}

std::string peer_addr_fail_line(std::string_view key_text, std::string_view error) {
  return fmt::format("PEER_ADDR_SEED_FAIL:{}: {}", key_text, error);
}

void record_responder_addr(const net::Connection& connection, std::string_view key_text,
                           const store::Path& peer_addrs) {
  std::optional<Json> addr = remote_addr_json(connection);
  if (!addr) return;
  if (auto recorded = store::record_peer_addr(peer_addrs, key_text, std::move(*addr)); !recorded) {
    // The join itself has succeeded; a lost address only costs a later meet.
    write_line(peer_addr_fail_line(key_text, recorded.error().text()));
  }
}

void upsert_responder(store::RosterStore& roster, std::string_view subnet,
                      const net::Connection& connection, std::uint64_t now) {
  std::optional<Json> addr = remote_addr_json(connection);
  if (!addr) return;
  const std::string key = pubkey_hex_of_endpoint_id(connection);
  if (store::RosterEntry* known = roster.find(subnet, key)) {
    // What the seed holder says of itself comes through the mesh, with its own epoch; the
    // join only knows where it was reached.
    known->address = std::move(*addr);
    return;
  }
  (void)roster.upsert(store::RosterEntry{.pubkey_hex = key,
                                         .subnet = std::string(subnet),
                                         .label = "",
                                         .machine_id = "",
                                         .address = std::move(*addr),
                                         .last_seen = store::decimal_text(now),
                                         .lease_epoch = 0});
}

void register_self_in_subnets(store::RosterStore& roster, const store::SubnetStore& subnets,
                              std::string_view own_key_text, const MachineFacts& machine,
                              std::uint64_t now) {
  const std::string last_seen = store::decimal_text(now);
  for (const store::SubnetRecord& record : subnets.subnets) {
    roster.put(record.name, std::string(own_key_text), machine.host_name.value_or(""),
               machine.machine_id.value_or(""), std::nullopt, last_seen, machine.lease_epoch);
  }
}

void apply_received(const store::SubnetStore& received_subnets,
                    const store::RosterStore& received_roster, store::SubnetStore& subnets,
                    store::RosterStore& roster) {
  for (const store::SubnetRecord& record : received_subnets.subnets) {
    // A subnet held already keeps its seed: the ceremony never replaces one.
    if (!subnets.contains(record.name)) subnets.subnets.push_back(record);
  }
  for (const store::RosterEntry& member : received_roster.members) (void)roster.upsert(member);
  for (const store::Tombstone& tombstone : received_roster.tombstones) {
    roster.add_tombstone(tombstone.subnet, tombstone.pubkey_hex, tombstone.stamp);
  }
}

}  // namespace vyr::pairing
