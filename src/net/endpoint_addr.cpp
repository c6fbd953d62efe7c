/*
 * Converts endpoint addresses between their in-memory form and JSON. Reading narrows step by step:
 * text is parsed to a JSON value, its fields are checked, the id is decoded to a key, and each
 * transport entry is turned into one variant alternative; the first failure is returned and
 * nothing partial comes out. Writing walks the same layers in reverse. The functions share no
 * mutable state, so they need no order of calls.
 */
#include "net/endpoint_addr.h"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>
#include <asio/ip/address.hpp>

#include "base/hex.h"

namespace vyr::net {
namespace {

constexpr std::string_view kRelayKey = "Relay";
constexpr std::string_view kIpKey = "Ip";
constexpr std::string_view kCustomKey = "Custom";

std::optional<std::uint16_t> parse_port(std::string_view text) {
  // Five digits at most keep the sum at or below 99999, far from overflowing 32 bits; "65536"
  // passes here and fails the range test below. Leading zeros are accepted, so "00080" reads as
  // 80.
  if (text.empty() || text.size() > 5) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
  }
  if (value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

// The id has one written form, the lower-case one `endpoint_id_hex` writes: ids are compared
// and filed as text (peer addresses are keyed by it), so a capital would name the same key
// twice.
bool is_lower_hex(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

JsonResult<TransportAddr> transport_from_json(const Json& value) {
  // The size test also makes `begin()` below valid: an empty object has no member to dereference.
  if (!value.is_object() || value.size() != 1) {
    return json_fail(
        "a transport address must be an object with exactly one of \"Relay\", \"Ip\", "
        "\"Custom\"");
  }
  const auto only = value.begin();
  const std::string& key = only.key();
  const Json& inner = only.value();
  if (key == kRelayKey) {
    if (!inner.is_string()) return json_fail("\"Relay\" must be a URL string");
    return TransportAddr{RelayUrl{inner.get<std::string>()}};
  }
  if (key == kIpKey) {
    if (!inner.is_string()) return json_fail("\"Ip\" must be a socket address string");
    const auto& text = inner.get_ref<const std::string&>();
    auto ip = IpSocketAddr::parse(text);
    if (!ip) return json_fail(fmt::format("invalid socket address \"{}\"", text));
    return TransportAddr{*ip};
  }
  if (key == kCustomKey) {
    // Two members with both names present leave no room for a third, and the const `[]` lookups
    // below require that their key exists.
    if (!inner.is_object() || inner.size() != 2 || !inner.contains("id") ||
        !inner.contains("data")) {
      return json_fail("\"Custom\" must be an object with \"id\" and \"data\"");
    }
    const Json& id = inner["id"];
    // The test is on the stored number kind, so -1 and 7.0 are both refused. `transport_to_json`
    // stores unsigned values, which lets its result be read back without passing through text.
    if (!id.is_number_unsigned()) {
      return json_fail("\"Custom\" \"id\" must be an unsigned 64-bit number");
    }
    const Json& data = inner["data"];
    if (!data.is_array()) return json_fail("\"Custom\" \"data\" must be an array of bytes");
    CustomAddr custom{id.get<std::uint64_t>(), {}};
    custom.data.reserve(data.size());
    for (const Json& byte : data) {
      // The range is tested on the full 64-bit value, before the narrowing cast: 256 would
      // otherwise turn into byte 0.
      if (!byte.is_number_unsigned() || byte.get<std::uint64_t>() > 255) {
        return json_fail("\"Custom\" \"data\" must be an array of bytes");
      }
      custom.data.push_back(static_cast<std::uint8_t>(byte.get<std::uint64_t>()));
    }
    return TransportAddr{std::move(custom)};
  }
  return json_fail(fmt::format("unknown transport address kind \"{}\"", key));
}

Json transport_to_json(const TransportAddr& addr) {
  Json out = Json::object();
  if (const auto* relay = std::get_if<RelayUrl>(&addr)) {
    out[std::string(kRelayKey)] = relay->url;
  } else if (const auto* ip = std::get_if<IpSocketAddr>(&addr)) {
    out[std::string(kIpKey)] = ip->text();
  } else {
    const auto& custom = std::get<CustomAddr>(addr);
    Json data = Json::array();
    for (std::uint8_t byte : custom.data) data.push_back(byte);
    Json inner = Json::object();
    inner["id"] = custom.id;
    inner["data"] = std::move(data);
    out[std::string(kCustomKey)] = std::move(inner);
  }
  return out;
}

}  // namespace

std::optional<IpSocketAddr> IpSocketAddr::parse(std::string_view text) {
  std::string_view host;
  std::string_view port;
  // For "[::1]:4433" the "]:" is found at index 4, so the host is the 3 characters from index 1
  // and the port starts at index 6.
  if (text.starts_with('[')) {
    const auto close = text.find("]:");
    if (close == std::string_view::npos) return std::nullopt;
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
    if (host.find('%') != std::string_view::npos) return std::nullopt;  // no zones
  } else {
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
    if (host.find(':') != std::string_view::npos) return std::nullopt;  // IPv6 needs brackets
  }
  auto port_value = parse_port(port);
  if (!port_value) return std::nullopt;
  std::error_code ec;
  const std::string host_text(host);
  // `bytes` starts all zero and IPv4 fills only the first 4. The other 12 must stay zero, because
  // the defaulted comparison covers all 16.
  IpSocketAddr out;
  out.port = *port_value;
  if (text.starts_with('[')) {
    auto v6 = asio::ip::make_address_v6(host_text, ec);
    if (ec) return std::nullopt;
    out.v6 = true;
    const auto bytes = v6.to_bytes();
    std::copy(bytes.begin(), bytes.end(), out.bytes.begin());
  } else {
    auto v4 = asio::ip::make_address_v4(host_text, ec);
    if (ec) return std::nullopt;
    // Only the dotted form with four parts: inet_aton's shorter forms ("1.2") are not
    // addresses anyone writes into this form.
    if (std::count(host.begin(), host.end(), '.') != 3) return std::nullopt;
    const auto bytes = v4.to_bytes();
    std::copy(bytes.begin(), bytes.end(), out.bytes.begin());
  }
  return out;
}

std::string IpSocketAddr::text() const {
  if (v6) {
    asio::ip::address_v6::bytes_type b;
    std::copy(bytes.begin(), bytes.end(), b.begin());
    // An address built from bytes alone has scope 0, so no "%" suffix appears that `parse` would
    // refuse.
    return fmt::format("[{}]:{}", asio::ip::address_v6(b).to_string(), port);
  }
  return fmt::format("{}.{}.{}.{}:{}", bytes[0], bytes[1], bytes[2], bytes[3], port);
}

bool IpSocketAddr::is_loopback() const {
  if (v6) {
    asio::ip::address_v6::bytes_type b;
    std::copy(bytes.begin(), bytes.end(), b.begin());
    return asio::ip::address_v6(b).is_loopback();
  }
  return bytes[0] == 127;
}

bool IpSocketAddr::is_unspecified() const {
  const std::size_t n = v6 ? 16 : 4;
  return std::all_of(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n),
                     [](std::uint8_t b) { return b == 0; });
}

std::vector<IpSocketAddr> EndpointAddr::ip_addrs() const {
  std::vector<IpSocketAddr> out;
  // The set's order carries over: IPv4 comes before IPv6 because `v6` is compared first, then the
  // bytes, then the port.
  for (const auto& addr : addrs) {
    if (const auto* ip = std::get_if<IpSocketAddr>(&addr)) out.push_back(*ip);
  }
  return out;
}

std::string endpoint_id_hex(const EndpointId& id) {
  return hex_lower(id.bytes());
}

JsonResult<EndpointId> endpoint_id_from_hex(std::string_view text) {
  store::KeyBytes bytes;
  // Length, case and digits are checked before any key is made, and all three failures share one
  // error text.
  if (text.size() != 2 * bytes.size() || !is_lower_hex(text) || !parse_hex_into(text, bytes)) {
    return json_fail(
        fmt::format("endpoint id must be {} hexadecimal characters", 2 * bytes.size()));
  }
  // Well-formed hex is not enough: the 32 bytes must also be accepted as a public key.
  auto key = store::verifying_key_from_bytes(bytes);
  if (!key) return json_fail("endpoint id is not an Ed25519 public key: " + key.error().text());
  return *key;
}

Json endpoint_addr_to_json(const EndpointAddr& addr) {
  Json addrs = Json::array();
  for (const auto& transport : addr.addrs) addrs.push_back(transport_to_json(transport));
  Json out = Json::object();
  out["id"] = endpoint_id_hex(addr.id);
  out["addrs"] = std::move(addrs);
  return out;
}

JsonResult<EndpointAddr> endpoint_addr_from_json(const Json& value) {
  if (!value.is_object()) return json_fail("endpoint address must be an object");
  // Unknown names are looked for first, so an object with "id" and "relay" is reported for the
  // unknown field, not for the missing `addrs`.
  for (const auto& [key, member] : value.items()) {
    if (key != "id" && key != "addrs") {
      return json_fail(fmt::format("unknown field `{}` in endpoint address", key));
    }
  }
  if (!value.contains("id")) return json_fail("missing field `id` in endpoint address");
  if (!value.contains("addrs")) return json_fail("missing field `addrs` in endpoint address");
  const Json& id_value = value["id"];
  if (!id_value.is_string()) return json_fail("endpoint id must be a string");
  auto id = endpoint_id_from_hex(id_value.get_ref<const std::string&>());
  if (!id) return std::unexpected(id.error());
  const Json& addrs = value["addrs"];
  if (!addrs.is_array()) return json_fail("`addrs` must be an array");
  EndpointAddr out{*id, {}};
  for (const Json& entry : addrs) {
    auto transport = transport_from_json(entry);
    if (!transport) return std::unexpected(transport.error());
    // Duplicates fall away after parsing, not by spelling: "[::1]:1" and "[0:0:0:0:0:0:0:1]:1"
    // become one entry. An empty array is valid and leaves just the id.
    out.addrs.insert(std::move(*transport));
  }
  return out;
}

std::string endpoint_addr_to_text(const EndpointAddr& addr) {
  return endpoint_addr_to_json(addr).dump();
}

// Writing the result need not give the same text back, since spacing, entry order and repeats are
// not kept.
JsonResult<EndpointAddr> endpoint_addr_from_text(std::string_view text) {
  auto value = parse_json(text);
  if (!value) return std::unexpected(value.error());
  return endpoint_addr_from_json(*value);
}

}  // namespace vyr::net
