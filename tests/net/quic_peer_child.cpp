// A QUIC endpoint in a process of its own, for the test that kills a peer mid-stream:
//   vyr_quic_peer_child <port> <idle ms> <keep-alive ms>
// binds 127.0.0.1:<port> with the key of all 2s, writes "r" to standard output once bound,
// accepts one mesh connection and reads its first stream until killed.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "base/runtime.h"
#include "net/quic_endpoint.h"
#include "store/identity.h"

using namespace vyr;

namespace {

Task<void> read_forever(net::EndpointPtr ep) {
  auto accepting = ep->accept(std::string(net::kMeshProtocol));
  auto conn = co_await std::move(accepting);
  if (!conn) co_return;
  auto opening = (*conn)->accept_bidirectional();
  auto stream = co_await std::move(opening);
  if (!stream) co_return;
  std::array<std::uint8_t, 4096> buf;
  for (;;) {
    auto reading = stream->recv->read_some(buf);
    auto n = co_await std::move(reading);
    if (!n || *n == 0) co_return;
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  Runtime rt(1);
  store::KeyBytes k;
  k.fill(2);
  net::EndpointOptions options;
  options.bind_addrs = {fmt::format("127.0.0.1:{}", argv[1])};
  options.accept_protocols = {std::string(net::kMeshProtocol)};
  net::QuicTuning tuning;
  tuning.idle_timeout = std::chrono::milliseconds(std::atoi(argv[2]));
  tuning.keep_alive = std::chrono::milliseconds(std::atoi(argv[3]));
  auto ep = net::bind_quic_endpoint(rt.executor(), store::signing_key_from_bytes(k),
                                    std::move(options), tuning);
  if (!ep) return 3;
  if (std::fputs("r", stdout) == EOF || std::fflush(stdout) != 0) return 4;
  block_on(rt, read_forever(*ep));
  // The peer went away first; wait to be killed all the same.
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}
