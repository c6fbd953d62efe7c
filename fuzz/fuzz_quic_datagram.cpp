// Datagrams from anyone to a live QUIC endpoint: each input is a run of datagrams, each
// prefixed by a 2-byte big-endian length and sent from one of a few addresses. The endpoint
// must take every one without crashing, and what it builds for them must stay within its
// limits and be freed (LeakSanitizer checks at exit).
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "base/runtime.h"
#include "net/quic_endpoint.h"
#include "net/quic_testing.h"
#include "store/identity.h"

namespace {

struct Live {
  vyr::Runtime runtime{2};
  vyr::net::EndpointPtr endpoint;

  Live() {
    vyr::store::KeyBytes k;
    k.fill(7);
    vyr::net::EndpointOptions options;
    options.bind_addrs = {"127.0.0.1:0"};
    options.accept_protocols = {std::string(vyr::net::kMeshProtocol)};
    vyr::net::QuicTuning tuning;
    // A few connections at most, so inputs that open many cannot grow memory without end.
    tuning.max_connections = 8;
    auto bound = vyr::net::bind_quic_endpoint(
        runtime.executor(), vyr::store::signing_key_from_bytes(k), std::move(options), tuning);
    if (!bound) std::abort();
    endpoint = *bound;
  }
};

Live& live() {
  static Live* l = new Live();  // lives to the end of the process, like the fuzzer's loop
  return *l;
}

constexpr const char* kSenders[] = {"127.0.0.1:9", "127.0.0.2:9", "[::1]:9", "10.0.0.1:443"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Live& l = live();
  std::size_t at = 0;
  while (at + 3 <= size) {
    const std::size_t len = (std::size_t{data[at]} << 8 | data[at + 1]) % 1500;
    const char* from = kSenders[data[at + 2] % 4];
    at += 3;
    const std::size_t take = len < size - at ? len : size - at;
    vyr::net::quic_feed_datagram(l.endpoint, std::span(data + at, take), from);
    at += take;
  }
  return 0;
}
