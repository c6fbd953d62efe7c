// A joiner's endpoint and a seed holder on one in-memory network, with a lookup directory
// so an id alone is enough to dial, on a run time of the test's own.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>
#include <asio/co_spawn.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>

#include "base/runtime.h"
#include "net/endpoint.h"
#include "net/lookup.h"
#include "net/support/memory_endpoint.h"
#include "pairing/seed_holder.h"
#include "store/identity.h"
#include "support/scratch_dir.h"

namespace vyr::pairing::testing {

using namespace std::chrono_literals;

// Generous bound for what must happen "soon"; tests wait on conditions, never sleep.
inline constexpr std::chrono::milliseconds kSoon{10000};

template <class T>
Task<std::optional<T>> as_optional(Task<T> task) {
  T value = co_await std::move(task);
  co_return std::optional<T>(std::move(value));
}

// `task` on a strand of its own (asio hands results back through default-constructible
// values, hence the optional).
template <class T>
Task<T> on_strand(Task<T> task) {
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  auto wrapped = as_optional(std::move(task));
  auto spawned = asio::co_spawn(strand, std::move(wrapped), asio::use_awaitable);
  std::optional<T> value = co_await std::move(spawned);
  co_return std::move(*value);
}

class PairingNetFixture : public ::testing::Test {
 protected:
  PairingNetFixture() {
    lookup_ = std::make_shared<net::DirectoryLookup>(scratch_ / "lookup");
    joiner_ = bind_endpoint(joiner_key_, {});
  }
  ~PairingNetFixture() override {
    if (joiner_) joiner_->close();
  }

  net::EndpointPtr bind_endpoint(const store::SigningKey& key, std::vector<std::string> protocols) {
    net::EndpointOptions options;
    options.accept_protocols = std::move(protocols);
    options.lookup = lookup_;
    auto bound = network_->bind(key, std::move(options));
    if (!bound) throw std::runtime_error(bound.error().text());
    return *bound;
  }

  BindEndpoint binder() {
    return [this](const store::SigningKey& key, std::vector<std::string> protocols) {
      return bind_endpoint(key, std::move(protocols));
    };
  }

  // Runs `task` to its end from the test thread, on a strand of its own as the host's
  // bounds and join sets run theirs.
  template <class T>
  T run(Task<T> task) {
    return block_on(runtime_, on_strand(std::move(task)));
  }

  net::ConnectionPtr connect_to(const net::EndpointAddr& addr) {
    auto connecting = net::connect_with_label(joiner_, addr, std::string(net::kPairProtocol));
    auto connected = run(std::move(connecting));
    if (!connected) throw std::runtime_error(connected.error().text());
    return *connected;
  }

  // Declared first: destroyed last, after every endpoint that runs tasks on it is closed.
  Runtime runtime_{kDefaultWorkerThreads};
  vyr::testing::ScratchDir scratch_dir_;
  const std::filesystem::path scratch_ = scratch_dir_.path();
  std::shared_ptr<vyr::testing::MemoryNetwork> network_ = vyr::testing::MemoryNetwork::create();
  std::shared_ptr<net::AddrLookup> lookup_;
  store::SigningKey joiner_key_ = store::generate_signing_key();
  net::EndpointPtr joiner_;
};

}  // namespace vyr::pairing::testing
