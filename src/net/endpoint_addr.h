// An endpoint address: an endpoint id (an Ed25519 public key) and the set of transport
// addresses at which that endpoint may be reached, with its JSON form
//
//   {"id": "<64 lower-case hex>", "addrs": [{"Ip": "127.0.0.1:4433"},
//                                           {"Ip": "[::1]:4433"},
//                                           {"Relay": "https://relay.example/"},
//                                           {"Custom": {"id": 7, "data": [1, 2]}}]}
//
// "addrs" is a set: a repeated entry counts once, and the form written lists the entries
// in one stable order (relays, then IP addresses, then custom ones, each ascending). Relay
// and custom entries are kept and written back; this system contacts no relay and knows no
// custom transport, so it reaches a peer only at an IP address.
//
// Every value read comes from outside (a client, a store file, a peer): a malformed one
// gives a JsonError whose text says what is wrong, never an exception.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json.h"
#include "store/identity.h"

namespace vyr::net {

using EndpointId = store::VerifyingKey;

struct RelayUrl {
  std::string url;
  friend auto operator<=>(const RelayUrl&, const RelayUrl&) = default;
};

// An IPv4 or IPv6 address with a port. IPv4 addresses are kept in their 4-byte form, so an
// address compares equal to itself however it was written.
struct IpSocketAddr {
  bool v6 = false;
  std::array<std::uint8_t, 16> bytes{};  // the first 4 only for IPv4
  std::uint16_t port = 0;

  // "1.2.3.4:5" or "[::1]:5"; none for anything else (a host name, a missing or
  // out-of-range port, a zone suffix).
  static std::optional<IpSocketAddr> parse(std::string_view text);
  // The usual text form, as `parse` reads it (IPv6 in its shortest form).
  std::string text() const;
  bool is_loopback() const;
  bool is_unspecified() const;
  friend auto operator<=>(const IpSocketAddr&, const IpSocketAddr&) = default;
};

struct CustomAddr {
  std::uint64_t id = 0;
  std::vector<std::uint8_t> data;
  friend auto operator<=>(const CustomAddr&, const CustomAddr&) = default;
};

// The variant's order is the written order of the kinds.
using TransportAddr = std::variant<RelayUrl, IpSocketAddr, CustomAddr>;

struct EndpointAddr {
  EndpointId id;
  std::set<TransportAddr> addrs;

  // An address naming the endpoint alone; reaching it is left to the endpoint's lookup.
  static EndpointAddr id_only(const EndpointId& id) { return {id, {}}; }
  std::vector<IpSocketAddr> ip_addrs() const;
  friend bool operator==(const EndpointAddr&, const EndpointAddr&) = default;
};

Json endpoint_addr_to_json(const EndpointAddr& addr);
JsonResult<EndpointAddr> endpoint_addr_from_json(const Json& value);
// JSON text both ways: compact text out; any JSON text in (parse errors have the parser's
// text).
std::string endpoint_addr_to_text(const EndpointAddr& addr);
JsonResult<EndpointAddr> endpoint_addr_from_text(std::string_view text);

// 64 lower-case hexadecimal characters of the id.
std::string endpoint_id_hex(const EndpointId& id);
// An id from its text: 64 hexadecimal characters that encode an Ed25519 public key.
JsonResult<EndpointId> endpoint_id_from_hex(std::string_view text);

}  // namespace vyr::net
