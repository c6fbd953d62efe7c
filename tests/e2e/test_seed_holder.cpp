// The test seed holder on a real QUIC endpoint, in a process of its own, so a broker's
// "pair-join" can be answered across a link:
//
//   vyr-test-seed-holder --home DIR --subnet NAME --code TEXT --listen HOST:PORT
//                        --lookup-dir DIR [--stderr FILE]
//
// It gives away the subnet NAME of DIR's subnet.json (its seed and epoch, and the members
// its roster.json lists), accepting the code TEXT at every step. Its ceremony endpoint
// also accepts mesh connections and proves the subnets of that file, so a joiner can show
// that the seed it received makes it a member. Its rendezvous endpoints of the current slot
// are published in the lookup directory beside its ceremony endpoint. Prints "ready " and the
// ceremony endpoint's address JSON on one line; answers until SIGTERM (POSIX) or the end of its
// standard input. With --stderr, what it writes to standard error goes to FILE instead, where
// a test reads it.
//
// The code and the seed are secrets: nothing here writes either anywhere.
// The standard headers come before asio's: asio reads the standard library's configuration
// to choose how it allocates coroutine frames, and every file must choose alike.
#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "base/hex.h"
#include "base/runtime.h"
#include "net/lookup.h"
#include "net/membership.h"
#include "net/quic_endpoint.h"
#include "net/seedproofx.h"
#include "pairing/ntp.h"
#include "pairing/rendezvous.h"
#include "pairing/seed_holder.h"
#include "platform/std_streams.h"
#include "process_main.h"
#include "store/roster.h"
#include "store/subnet.h"

using namespace vyr;

namespace {

constexpr std::size_t kRuntimeThreads = 2;

// One member's mesh connection: proved with the subnet file, then kept until it ends.
Task<void> answer_member(net::ConnectionPtr connection, store::VerifyingKey own_key,
                         std::vector<net::SubnetSecret> secrets, Json own_addr) {
  auto exchange = net::seedproof_exchange(connection, own_key, net::SeedProofRole::Acceptor,
                                          std::move(secrets), std::nullopt, std::move(own_addr));
  std::optional<net::SubnetSet> verified = co_await std::move(exchange);
  if (!verified) {
    connection->close(0, "not a member");
    co_return;
  }
  auto closed = connection->closed();
  (void)co_await std::move(closed);
}

Task<void> accept_members(net::EndpointPtr endpoint, store::VerifyingKey own_key,
                          net::MembershipProvider membership) {
  const Json own_addr = net::endpoint_addr_to_json(endpoint->local_addr());
  for (;;) {
    auto accepting = endpoint->accept(std::string(net::kMeshProtocol));
    Result<net::ConnectionPtr> connection = co_await std::move(accepting);
    if (!connection) co_return;  // the endpoint closed
    asio::co_spawn(co_await asio::this_coro::executor,
                   answer_member(std::move(*connection), own_key, membership(), own_addr),
                   asio::detached);
  }
}

pairing::testing::CeremonyScript script_from(const store::Path& identity, const std::string& subnet,
                                             std::string code) {
  pairing::testing::CeremonyScript script;
  script.code = std::move(code);
  const store::SubnetStore subnets = store::SubnetStore::load_from(identity / "subnet.json");
  const store::SubnetRecord* record = nullptr;
  for (const store::SubnetRecord& r : subnets.subnets) {
    if (r.name == subnet) record = &r;
  }
  if (record == nullptr) e2e::die("the home's subnet.json holds no subnet '" + subnet + "'");
  if (!parse_hex_into(record->seed_hex, script.seed)) {
    e2e::die("the seed of subnet '" + subnet + "' is not " + std::to_string(script.seed.size()) +
             " bytes of hexadecimal");
  }
  script.epoch = record->epoch;
  for (store::RosterEntry m : store::RosterStore::load_from(identity / "roster.json").members) {
    if (m.subnet != subnet) continue;
    m.subnet.clear();  // the wire carries members without their subnet's name
    script.members.push_back(std::move(m));
  }
  return script;
}

}  // namespace

int main(int argc, char** argv) {
  platform::write_std_streams_unchanged();
  auto args = e2e::parse_args(
      argc, argv, {"--home", "--subnet", "--code", "--listen", "--lookup-dir", "--stderr"});
  if (!args || args->size() - args->count("--stderr") != 5) {
    e2e::die(
        "usage: vyr-test-seed-holder --home DIR --subnet NAME --code TEXT --listen HOST:PORT "
        "--lookup-dir DIR [--stderr FILE]");
  }
  if (auto to = args->find("--stderr"); to != args->end()) e2e::send_errors_to(to->second);
  e2e::block_termination();
  const store::Path identity = store::Path(args->at("--home")) / "identity";
  pairing::testing::CeremonyScript script =
      script_from(identity, args->at("--subnet"), args->at("--code"));

  Runtime runtime(kRuntimeThreads);
  auto lookup = std::make_shared<net::DirectoryLookup>(args->at("--lookup-dir"));
  // The ceremony endpoint takes the address asked for; the rendezvous endpoints, several,
  // a free port each on the same host.
  const std::string listen = args->at("--listen");
  const std::string any_port = listen.substr(0, listen.rfind(':')) + ":0";
  const net::MembershipProvider membership = net::store_membership(identity / "subnet.json");
  auto bind = [&](const store::SigningKey& key, std::vector<std::string> protocols) {
    const bool ceremony =
        std::find(protocols.begin(), protocols.end(), net::kPairProtocol) != protocols.end();
    if (ceremony) protocols.emplace_back(net::kMeshProtocol);
    net::EndpointOptions options{.accept_protocols = std::move(protocols),
                                 .bind_addrs = {ceremony ? listen : any_port},
                                 .lookup = lookup};
    auto bound = net::bind_quic_endpoint(runtime.executor(), key, std::move(options));
    if (!bound) e2e::die("endpoint: " + bound.error().text());
    if (ceremony) {
      asio::co_spawn(runtime.executor(), accept_members(*bound, key.verifying_key(), membership),
                     asio::detached);
    }
    return *bound;
  };
  {
    pairing::testing::SeedHolder holder(runtime, bind, std::move(script));
    // Joiners that know no address find the holder at the rendezvous of the current slot
    // (and its neighbours, so a slot turning meanwhile changes nothing).
    holder.serve_rendezvous(args->at("--subnet"), pairing::step_of(pairing::ceremony_now()).step,
                            {});
    e2e::say("ready " + net::endpoint_addr_to_text(holder.ceremony_addr()));
    e2e::wait_for_end();
  }
  std::fflush(nullptr);
  std::_Exit(EXIT_SUCCESS);
}
