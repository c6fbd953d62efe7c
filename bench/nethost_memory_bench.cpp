// What a network host keeps of the streams it carried: a vyr-test-node receives streams of
// 128 KiB, each sent whole with its end by a peer node on loopback over real QUIC, batch
// after batch on connections that then close; its resident memory is printed at the start
// and after every few hundred ended streams. A host whose memory followed the number of
// streams ever carried would grow by their bytes.
//
//   nethost_memory_bench [streams]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "e2e/e2e_fixture.h"

using namespace vyr::e2e::testing;

namespace {

constexpr std::size_t kDefaultStreams = 2000;
constexpr std::size_t kStreamBytes = 128u << 10;
// Streams per connection before it closes; the peer node restarts for each.
constexpr std::size_t kPerConnection = 50;
constexpr std::size_t kReportEvery = 500;
constexpr std::chrono::milliseconds kPeerIdle{2000};

// The resident set of `pid` in KiB, from /proc.
long rss_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

std::uint64_t conn_count(TestClient& c) {
  c.send("net-status");
  return c.wait_for("net-status-reply")["payload"]["conn_count"].get<std::uint64_t>();
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t total = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : kDefaultStreams;
  NodeFiles fa, fb;
  write_subnet(fa.home.path(), "bench", 0x33);
  write_subnet(fb.home.path(), "bench", 0x33);
  // A peer that ends is not always seen closing at once; a short idle timeout bounds the
  // wait for its connection to go.
  Node b(fb, Place{}, NodeOptions{.idle = kPeerIdle});
  const pid_t host = b.proc().pid();
  auto watcher = b.client();
  std::printf("streams of %zu KiB, %zu per connection, the receiving host's resident memory:\n",
              kStreamBytes >> 10, kPerConnection);
  std::printf("%6d ended streams: %7.1f MiB\n", 0, rss_kib(host) / 1024.0);

  const std::string payload = b64(std::string(kStreamBytes, 'm'));
  std::uint64_t op_id = 1;
  for (std::size_t done = 0; done < total;) {
    {
      Node a(fa, Place{});
      auto c = a.client();
      c->send("net-dial", Json{{"addr", b.addr()}});
      const std::uint64_t conn = c->wait_for("net-dialed")["payload"]["conn_id"];
      for (std::size_t i = 0; i < kPerConnection && done < total; ++i, ++done) {
        c->send("net-stream-open", Json{{"conn_id", conn}});
        const std::uint64_t stream = c->wait_for("net-stream-opened")["payload"]["stream_id"];
        c->send("net-stream-send", Json{{"stream_id", stream},
                                        {"data_b64", payload},
                                        {"finish", true},
                                        {"op_id", op_id++}});
        (void)c->wait_for("net-sent");
      }
    }  // the sending node ends, and its connection with it
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (conn_count(*watcher) != 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (done % kReportEvery == 0 || done == total) {
      std::printf("%6zu ended streams: %7.1f MiB\n", done, rss_kib(host) / 1024.0);
    }
  }
  return 0;
}
