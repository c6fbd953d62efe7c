// Two brokers with network hosts, each a vyr-test-node process in its own network
// namespace, joined by a veth link and talking real QUIC: one stream, bytes sent by a client
// of one broker and read by a subscribing client of the other. Printed beside a plain TCP
// copy of the same bytes over the same veth link in the same run, and the median time from
// "net-dial" to "net-dialed" across the link. Needs root (network namespaces).
//
//   nethost_mesh_bench [MiB]
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <future>

#include "e2e/e2e_fixture.h"
#include "stream_bench.h"

using namespace vyr::e2e::testing;
using vyr::bench::Clock;
using vyr::bench::kStreamSendBytes;
using vyr::bench::mb_per_s;

namespace {

// Enough bytes that set-up costs vanish, few enough for a quick run.
constexpr std::size_t kDefaultMiB = 64;
// Every dial stays open: fewer than one peer may hold with another at once.
constexpr int kDials = 12;
constexpr std::uint16_t kTcpPort = 47013;
// Journalled sends each wait for the peer's acknowledgement and two journal syncs: fewer
// bytes give a steady figure.
constexpr std::size_t kJournalledBytes = 16u << 20;

// Moves the calling thread into the named network namespace (threads have their own).
void enter_netns(const std::string& name) {
  const std::string path = "/var/run/netns/" + name;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) {
    std::perror(("setns " + name).c_str());
    std::exit(1);
  }
  ::close(fd);
}

// `total` bytes from a thread in namespace 0 to a thread in namespace 1 over TCP.
double tcp_veth_copy(const Namespaces& ns, std::size_t total) {
  std::promise<void> listening;
  auto listening_done = listening.get_future();
  std::promise<Clock::duration> received;
  auto took_future = received.get_future();
  std::thread reader([&] {
    enter_netns(ns.name(1));
    int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(kTcpPort);
    ::inet_pton(AF_INET, Namespaces::kAddrs[1], &addr.sin_addr);
    if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) std::exit(1);
    ::listen(listener, 1);
    listening.set_value();
    int in = ::accept(listener, nullptr, nullptr);
    auto start = Clock::now();
    std::vector<char> buffer(1 << 16);
    std::size_t got = 0;
    while (got < total) {
      ssize_t n = ::read(in, buffer.data(), buffer.size());
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    received.set_value(Clock::now() - start);
    ::close(in);
    ::close(listener);
  });
  listening_done.wait();
  std::thread writer([&] {
    enter_netns(ns.name(0));
    int out = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(kTcpPort);
    ::inet_pton(AF_INET, Namespaces::kAddrs[1], &addr.sin_addr);
    if (::connect(out, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) std::exit(1);
    std::vector<char> block(kStreamSendBytes, 'x');
    for (std::size_t sent = 0; sent < total;) {
      ssize_t n = ::write(out, block.data(), std::min(block.size(), total - sent));
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
    ::close(out);
  });
  const Clock::duration took = took_future.get();
  writer.join();
  reader.join();
  return mb_per_s(total, took);
}

}  // namespace

int main(int argc, char** argv) {
  if (auto why = namespaces_unavailable()) {
    std::printf("skipped: %s\n", why->c_str());
    return 0;
  }
  const std::size_t total = (argc > 1 ? std::strtoull(argv[1], nullptr, 10) : kDefaultMiB) << 20;
  Namespaces ns;
  if (ns.error()) {
    std::printf("namespaces: %s\n", ns.error()->c_str());
    return 1;
  }
  NodeFiles fa, fb;
  write_subnet(fa.home.path(), "bench", 0x21);
  write_subnet(fb.home.path(), "bench", 0x21);
  Node a(fa, Place{ns.name(0), Namespaces::kAddrs[0]});
  Node b(fb, Place{ns.name(1), Namespaces::kAddrs[1]});
  auto sender = a.client();
  auto reader = b.client();

  std::uint64_t conn = 0;
  const auto dial_ms =
      vyr::bench::time_each(kDials, [&] { conn = dial(*sender, b.addr())["conn_id"]; });

  sender->send("net-stream-open", Json{{"conn_id", conn}});
  const std::uint64_t stream = sender->wait_for("net-stream-opened")["payload"]["stream_id"];
  send_bytes(*sender, stream, "x");
  const std::uint64_t peer = peer_stream(*reader)["stream_id"];
  subscribe_stream(*reader, peer);
  (void)reader->wait_for("net-stream-data");  // the first byte, before the clock starts

  const std::string block_b64 = b64(std::string(kStreamSendBytes, 'x'));
  const double host_rate =
      vyr::bench::stream_rate(*sender, *reader, stream, total, block_b64, TestClient::decode_b64);
  const double tcp_rate = tcp_veth_copy(ns, total);
  const std::size_t journalled = std::min(total, kJournalledBytes);
  const double journalled_rate = vyr::bench::journalled_stream_rate(
      *sender, *reader, stream, journalled, block_b64, TestClient::decode_b64, 1);
  std::printf("%zu MiB, one stream across the veth link, client to client: %.1f MB/s\n",
              total >> 20, host_rate);
  std::printf("plain TCP copy over the same veth link:                  %.1f MB/s\n", tcp_rate);
  std::printf("ratio:                                                   %.3f\n",
              host_rate / tcp_rate);
  std::printf("dial to net-dialed across the link (median of %d):       %.2f ms\n", kDials,
              vyr::bench::median(dial_ms));
  std::printf("%zu MiB in journalled sends of %zu KiB across the link:   %.1f MB/s\n",
              journalled >> 20, kStreamSendBytes >> 10, journalled_rate);

  // The same two figures between two nodes on loopback.
  NodeFiles fc, fd;
  write_subnet(fc.home.path(), "bench", 0x22);
  write_subnet(fd.home.path(), "bench", 0x22);
  Node c(fc, Place{});
  Node d(fd, Place{});
  auto loop_sender = c.client();
  auto loop_reader = d.client();
  const std::uint64_t loop_conn = dial(*loop_sender, d.addr())["conn_id"];
  loop_sender->send("net-stream-open", Json{{"conn_id", loop_conn}});
  const std::uint64_t loop_stream =
      loop_sender->wait_for("net-stream-opened")["payload"]["stream_id"];
  send_bytes(*loop_sender, loop_stream, "x");
  subscribe_stream(*loop_reader, peer_stream(*loop_reader)["stream_id"]);
  (void)loop_reader->wait_for("net-stream-data");
  const double loop_rate = vyr::bench::stream_rate(*loop_sender, *loop_reader, loop_stream, total,
                                                   block_b64, TestClient::decode_b64);
  const double loop_journalled = vyr::bench::journalled_stream_rate(
      *loop_sender, *loop_reader, loop_stream, journalled, block_b64, TestClient::decode_b64, 1);
  std::printf("%zu MiB, one stream on loopback, client to client:         %.1f MB/s\n",
              total >> 20, loop_rate);
  std::printf("%zu MiB in journalled sends of %zu KiB on loopback:        %.1f MB/s\n",
              journalled >> 20, kStreamSendBytes >> 10, loop_journalled);
  return 0;
}
