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

using namespace vyr::nethost::testing;
using Clock = std::chrono::steady_clock;

namespace {

// Enough bytes that set-up costs vanish, few enough for a quick run.
constexpr std::size_t kTotalBytes = 64u << 20;
// What a client puts in one send: well under the frame limit once in Base64.
constexpr std::size_t kSendBytes = 48u << 10;
constexpr int kDials = 20;

double mb_per_s(std::size_t bytes, Clock::duration took) {
  return static_cast<double>(bytes) / (1 << 20) / std::chrono::duration<double>(took).count();
}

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
    std::vector<char> block(kSendBytes, 'x');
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

  std::vector<double> dial_ms;
  std::uint64_t conn = 0;
  for (int i = 0; i < kDials; ++i) {
    auto start = Clock::now();
    sender->send("net-dial", Json{{"addr", b.addr()}});
    conn = sender->wait_for("net-dialed")["payload"]["conn_id"];
    dial_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  std::sort(dial_ms.begin(), dial_ms.end());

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

  const std::string block_b64 = b64(std::string(kSendBytes, 'x'));
  auto start = Clock::now();
  std::thread writer([&] {
    for (std::size_t sent = 0; sent < kTotalBytes; sent += kSendBytes) {
      sender->send("net-stream-send", Json{{"stream_id", stream}, {"data_b64", block_b64}});
    }
  });
  std::size_t got = 0;
  while (got < kTotalBytes) {
    Json e = reader->wait_for("net-stream-data");
    got += TestClient::decode_b64(e["payload"]["data_b64"].get<std::string>()).size();
  }
  auto took = Clock::now() - start;
  writer.join();
  const double host_rate = mb_per_s(got, took);
  const double tcp_rate = tcp_loopback_copy();
  std::printf("stream over the in-memory endpoint: %.1f MB/s\n", host_rate);
  std::printf("plain TCP loopback copy:            %.1f MB/s\n", tcp_rate);
  std::printf("ratio:                              %.3f\n", host_rate / tcp_rate);
  std::printf("dial to net-dialed (median of %d):  %.2f ms\n", kDials, dial_ms[dial_ms.size() / 2]);
  return 0;
}
