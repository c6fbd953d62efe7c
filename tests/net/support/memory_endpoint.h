// An endpoint in memory, for the tests of everything above the endpoint interface.
//
// Endpoints bound on one `MemoryNetwork` reach each other at made-up loopback addresses.
// A connection's remote id is the id the network bound the peer with, from its key, so it
// cannot be forged; a dial checks the expected id and the protocol like a handshake would.
// Streams are in-memory pipes (64 KiB per direction). Closing a connection breaks its
// streams and tells the peer the code and the reason.
//
// For bounds: `silent_addr` is an address nothing answers at (a dial waits out its
// handshake bound), and `bind_silent_peer` binds an endpoint that accepts every
// connection but never takes a stream nor reads.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <set>

#include "net/endpoint.h"
#include "store/identity.h"

namespace vyr::testing {

class MemoryNetwork : public std::enable_shared_from_this<MemoryNetwork> {
 public:
  static std::shared_ptr<MemoryNetwork> create();

  net::EndpointResult<net::EndpointPtr> bind(const store::SigningKey& key,
                                             net::EndpointOptions options);
  net::EndpointResult<net::EndpointPtr> bind_silent_peer(const store::SigningKey& key);
  net::IpSocketAddr silent_addr();

  struct EndpointState;

 private:
  MemoryNetwork() = default;
  friend class MemoryEndpoint;

  net::EndpointResult<net::EndpointPtr> bind_with(const store::SigningKey& key,
                                                  net::EndpointOptions options, bool silent_peer);
  net::IpSocketAddr next_addr();
  std::shared_ptr<EndpointState> find(const net::IpSocketAddr& addr) const;
  void forget(const net::IpSocketAddr& addr);

  mutable std::mutex mutex_;  // guards every field below
  std::map<net::IpSocketAddr, std::weak_ptr<EndpointState>> endpoints_;
  std::uint16_t next_port_ = 20000;
};

}  // namespace vyr::testing
