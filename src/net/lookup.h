// Finding the transport addresses of an endpoint known only by its id. An endpoint asks its
// lookup when an address it is to connect to holds no usable direct address.
//
// Two lookups:
// - `DirectoryLookup`: a directory holding one small file per endpoint, "<id hex>.json",
//   with that endpoint's address in its JSON form. Every endpoint bound with it writes its
//   own file at bind (and removes it when closed), so endpoints of one user on one machine,
//   and the tests, find each other by id. The folder and its files admit that user alone.
// - `PeerAddrsLookup`: read-only, over a home's peer-address store (identity/peer-addrs.json),
//   read afresh at every lookup so a recording made meanwhile is seen.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/io_error.h"
#include "net/endpoint_addr.h"
#include "store/nidet.h"

namespace vyr::net {

class AddrLookup {
 public:
  virtual ~AddrLookup() = default;
  // The address known for `id`, or none. Blocking file reads only: small and local.
  virtual std::optional<EndpointAddr> lookup(const EndpointId& id) const = 0;
  // Makes the endpoint's own address known (a lookup that cannot, ignores it).
  virtual Status publish(const EndpointAddr& own) {
    (void)own;
    return {};
  }
  // Takes back what `publish` made known for `id`.
  virtual void withdraw(const EndpointId& id) { (void)id; }
};
using AddrLookupPtr = std::shared_ptr<AddrLookup>;

class DirectoryLookup final : public AddrLookup {
 public:
  explicit DirectoryLookup(store::Path directory);
  std::optional<EndpointAddr> lookup(const EndpointId& id) const override;
  Status publish(const EndpointAddr& own) override;
  void withdraw(const EndpointId& id) override;

 private:
  store::Path directory_;
};

class PeerAddrsLookup final : public AddrLookup {
 public:
  // `file` is the peer-address store's file of a home.
  explicit PeerAddrsLookup(store::Path file);
  std::optional<EndpointAddr> lookup(const EndpointId& id) const override;

 private:
  store::Path file_;
};

// Tries the lookups in order; the first hit wins.
class ChainLookup final : public AddrLookup {
 public:
  explicit ChainLookup(std::vector<AddrLookupPtr> lookups) : lookups_(std::move(lookups)) {}
  std::optional<EndpointAddr> lookup(const EndpointId& id) const override;
  Status publish(const EndpointAddr& own) override;
  void withdraw(const EndpointId& id) override;

 private:
  std::vector<AddrLookupPtr> lookups_;
};

// The IP addresses to try for `addr`: its own, else the lookup's for its id. An empty
// list is "no direct address for <id hex>" (the text an endpoint's connect reports).
std::expected<std::vector<IpSocketAddr>, std::string> direct_addrs_for(const EndpointAddr& addr,
                                                                       const AddrLookup* lookup);

}  // namespace vyr::net
