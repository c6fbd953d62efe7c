// One stream between two network hosts, each behind its own broker: bytes sent by a client
// of one broker and read by a subscribing client of the other, over the in-memory endpoint.
// Printed beside a plain TCP loopback copy of the same bytes measured in the same run, and
// the median time from "net-dial" to "net-dialed".
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "nethost/host_fixture.h"
#include "stream_bench.h"

using namespace vyr::nethost::testing;
using vyr::bench::Clock;
using vyr::bench::kStreamSendBytes;
using vyr::bench::mb_per_s;

namespace {

// Enough bytes that set-up costs vanish, few enough for a quick run.
constexpr std::size_t kTotalBytes = 64u << 20;
constexpr int kDials = 20;

double tcp_loopback_copy() {
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  ::listen(listener, 1);
  int out = ::socket(AF_INET, SOCK_STREAM, 0);
  ::connect(out, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  int in = ::accept(listener, nullptr, nullptr);
  auto start = Clock::now();
  std::thread writer([&] {
    std::vector<char> block(kStreamSendBytes, 'x');
    for (std::size_t sent = 0; sent < kTotalBytes;) {
      ssize_t n = ::write(out, block.data(), std::min(block.size(), kTotalBytes - sent));
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
  });
  std::vector<char> buffer(1 << 16);
  std::size_t got = 0;
  while (got < kTotalBytes) {
    ssize_t n = ::read(in, buffer.data(), buffer.size());
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  auto took = Clock::now() - start;
  writer.join();
  ::close(in);
  ::close(out);
  ::close(listener);
  return mb_per_s(got, took);
}

}  // namespace

int main() {
  auto network = vyr::testing::MemoryNetwork::create();
  Node a(network, subnets({"bench"}));
  Node b(network, subnets({"bench"}));
  auto sender = a.client();
  auto reader = b.client();

  std::uint64_t conn = 0;
  const auto dial_ms = vyr::bench::time_each(kDials, [&] {
    sender->send("net-dial", Json{{"addr", b.addr()}});
    conn = sender->wait_for("net-dialed")["payload"]["conn_id"];
  });

  sender->send("net-stream-open", Json{{"conn_id", conn}});
  std::uint64_t stream = sender->wait_for("net-stream-opened")["payload"]["stream_id"];
  sender->send("net-stream-send", Json{{"stream_id", stream}, {"data_b64", ""}});
  std::optional<std::uint64_t> peer;
  eventually([&] {
    for (const auto& s : b.host->list_streams())
      if (s.conn_id + 1 == static_cast<std::uint64_t>(kDials)) peer = s.stream_id;
    return peer.has_value();
  });
  reader->send("net-stream-subscribe", Json{{"stream_id", peer.value()}, {"from_seq", 0}});

  const std::string block_b64 = b64(std::string(kStreamSendBytes, 'x'));
  const double host_rate = vyr::bench::stream_rate(*sender, *reader, stream, kTotalBytes, block_b64,
                                                   TestClient::decode_b64);
  const double tcp_rate = tcp_loopback_copy();
  std::printf("stream over the in-memory endpoint: %.1f MB/s\n", host_rate);
  std::printf("plain TCP loopback copy:            %.1f MB/s\n", tcp_rate);
  std::printf("ratio:                              %.3f\n", host_rate / tcp_rate);
  std::printf("dial to net-dialed (median of %d):  %.2f ms\n", kDials, vyr::bench::median(dial_ms));
  return 0;
}
