#include "net/lookup.h"

#include <fmt/format.h>

#include "platform/file_io.h"
#include "store/atomic.h"
#include "store/peeraddrs.h"

namespace vyr::net {
namespace {

constexpr std::string_view kDirectoryFileSuffix = ".json";

store::Path directory_file(const store::Path& directory, const EndpointId& id) {
  return directory / (endpoint_id_hex(id) + std::string(kDirectoryFileSuffix));
}

// An entry counts only when it decodes and names the id it was looked up under: a file or
// store entry that says otherwise is ignored rather than trusted.
std::optional<EndpointAddr> matching(JsonResult<EndpointAddr> addr, const EndpointId& id) {
  if (!addr || addr->id != id) return std::nullopt;
  return std::move(*addr);
}

}  // namespace

DirectoryLookup::DirectoryLookup(store::Path directory) : directory_(std::move(directory)) {}

std::optional<EndpointAddr> DirectoryLookup::lookup(const EndpointId& id) const {
  auto text = store::read_text_file(directory_file(directory_, id));
  if (!text) return std::nullopt;
  return matching(endpoint_addr_from_text(*text), id);
}

// Only processes of the publishing user read the folder, so it and its files admit that
// user alone: no other user learns where an endpoint listens or rewrites what it published.
Status DirectoryLookup::publish(const EndpointAddr& own) {
  if (auto made = store::create_dir_all(directory_, platform::Access::Private); !made) return made;
  return store::atomic_write(directory_file(directory_, own.id), endpoint_addr_to_text(own),
                             platform::Access::Private);
}

void DirectoryLookup::withdraw(const EndpointId& id) {
  (void)platform::remove_file(directory_file(directory_, id));
}

PeerAddrsLookup::PeerAddrsLookup(store::Path file) : file_(std::move(file)) {}

std::optional<EndpointAddr> PeerAddrsLookup::lookup(const EndpointId& id) const {
  const store::PeerAddrStore peers = store::PeerAddrStore::load_from(file_);
  auto found = peers.addrs.find(endpoint_id_hex(id));
  if (found == peers.addrs.end()) return std::nullopt;
  return matching(endpoint_addr_from_json(found->second), id);
}

std::optional<EndpointAddr> ChainLookup::lookup(const EndpointId& id) const {
  for (const auto& lookup : lookups_) {
    if (auto found = lookup->lookup(id)) return found;
  }
  return std::nullopt;
}

Status ChainLookup::publish(const EndpointAddr& own) {
  for (const auto& lookup : lookups_) {
    if (auto done = lookup->publish(own); !done) return done;
  }
  return {};
}

void ChainLookup::withdraw(const EndpointId& id) {
  for (const auto& lookup : lookups_) lookup->withdraw(id);
}

std::expected<std::vector<IpSocketAddr>, std::string> direct_addrs_for(const EndpointAddr& addr,
                                                                       const AddrLookup* lookup) {
  std::vector<IpSocketAddr> ips = addr.ip_addrs();
  if (ips.empty() && lookup) {
    if (auto found = lookup->lookup(addr.id)) ips = found->ip_addrs();
  }
  if (ips.empty())
    return std::unexpected(fmt::format("no direct address for {}", endpoint_id_hex(addr.id)));
  return ips;
}

}  // namespace vyr::net
