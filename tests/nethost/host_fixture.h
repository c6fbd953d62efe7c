// Network hosts for the tests: each with its own home, bound on one in-memory network and
// served by its own broker, so tests drive them as clients do.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "broker/broker.h"
#include "broker/broker_fixture.h"
#include "broker/test_client.h"
#include "net/endpoint_addr.h"
#include "net/quic_endpoint.h"
#include "net/support/memory_endpoint.h"
#include "nethost/nethost.h"
#include "support/eventually.h"
#include "support/scratch_dir.h"

namespace vyr::nethost::testing {

using broker::testing::Json;
using broker::testing::TestClient;
using vyr::testing::eventually;
using vyr::testing::ScratchDir;
using namespace std::chrono_literals;

inline std::vector<net::SubnetSecret> subnets(std::initializer_list<const char*> names) {
  std::vector<net::SubnetSecret> out;
  for (const char* name : names) {
    Bytes seed(20);
    // The seed counts up from the first letter of the name: "home" starts with h, which is 104, so
    // its bytes are 104 to 123. The same name gives the same seed in every host, but two names
    // with the same first letter share a seed too.
    for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<std::uint8_t>(name[0] + i);
    out.push_back(net::SubnetSecret{name, seed, std::nullopt, 1});
  }
  return out;
}

inline EndpointBinder memory_binder(std::shared_ptr<vyr::testing::MemoryNetwork> network) {
  // The binder shares ownership of the network, which therefore lives at least as long as the
  // binder. The executor is not used.
  return [network](asio::any_io_executor, const store::SigningKey& key,
                   net::EndpointOptions options) { return network->bind(key, std::move(options)); };
}

// The real QUIC endpoint on loopback, as the daemon binds it, tuned for the test.
inline EndpointBinder quic_binder(net::QuicTuning tuning = {}) {
  return [tuning](asio::any_io_executor executor, const store::SigningKey& key,
                  net::EndpointOptions options) {
    return net::bind_quic_endpoint(std::move(executor), key, std::move(options), tuning);
  };
}

// One host, its broker and its home.
struct Node {
  Node(std::shared_ptr<vyr::testing::MemoryNetwork> network,
       std::optional<std::vector<net::SubnetSecret>> member_of,
       std::chrono::milliseconds bound = 10s,
       const std::function<void(NetHostConfig&)>& tweak = {})
      : Node(memory_binder(std::move(network)), std::move(member_of), bound, tweak) {}
  Node(const EndpointBinder& binder, std::optional<std::vector<net::SubnetSecret>> member_of,
       std::chrono::milliseconds bound = 10s,
       const std::function<void(NetHostConfig&)>& tweak = {}) {
    NetHostConfig config;
    config.home = home.path();
    config.quic_op_bound = bound;
    config.membership_from_store = false;
    // Without a value, `membership` keeps the default of `NetHostConfig`; an empty list instead
    // sets a function that returns no subnets.
    if (member_of) {
      config.membership = [secrets = *member_of] { return secrets; };
    }
    // Runs after the settings above, so a test can override any of them, the home path included.
    if (tweak) tweak(config);
    auto made = NetHost::create(std::move(config), binder);
    if (!made) throw std::runtime_error(made.error().text());
    host = *made;
    name = broker::testing::unique_name("nethost");
    auto bound_broker = broker::BrokerServer::bind(name, home.path() / "effects.log", host);
    if (!bound_broker) throw std::runtime_error(bound_broker.error().text());
    server = *bound_broker;
    // Started last: the throws above happen before there is a thread to join, and a constructor
    // that throws does not run `~Node`.
    serving = std::thread([s = server] { (void)broker::BrokerServer::serve(s); });
  }
  ~Node() {
    // Must come before the join, which waits for `serve` to return. The join itself is needed
    // because destroying a joinable `std::thread` ends the process.
    server->stop_accepting();
    serving.join();
  }
  std::unique_ptr<TestClient> client() { return std::make_unique<TestClient>(name); }
  Json addr() const { return host->local_addr(); }

  // Declared first and so destroyed last, after the host and the broker that were given paths
  // inside it.
  ScratchDir home;
  std::shared_ptr<NetHost> host;
  std::string name;
  std::shared_ptr<broker::BrokerServer> server;
  std::thread serving;
};

using broker::testing::b64;

}  // namespace vyr::nethost::testing
