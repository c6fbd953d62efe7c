// The QUIC endpoint's throughput and dial time on loopback, beside a GnuTLS TLS 1.3 stream
// over a TCP loopback socket measured in the same run (the ratio is the figure to watch).
//
//   net_quic_bench [MiB, default 256] [dials, default 50] [window KiB] [send buffer KiB]
//   VYR_BENCH_ROUNDS=N (default 5): alternating rounds of the two streams
//
// The last two override the endpoint's per-stream flow-control window and send buffer (the
// connection window follows at eight stream windows), to compare settings in one run.
// Prints MB/s of one stream one way for both, their ratio, the CPU time both ends spent per
// MiB, the median time from the start of a dial to the first byte of an answer on a stream
// of the new connection, and the sender's round-trip times and congestion window after the
// run.
#include <arpa/inet.h>
#include <gnutls/gnutls.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/this_coro.hpp>

#include "base/runtime.h"
#include "base/unique_fd.h"
#include "net/quic_endpoint.h"
#include "net/quic_testing.h"
#include "net/quic_tls.h"
#include "store/identity.h"
#include "figures.h"

namespace {

using vyr::bench::median;

using namespace vyr;
using namespace vyr::net;
using Clock = std::chrono::steady_clock;

// Bytes per write call on both sides: large enough that per-call costs do not dominate.
constexpr std::size_t kWriteChunk = 256 << 10;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// CPU seconds this process has used so far, user and system, on every thread. On a
// loaded machine the wall-clock rate swings from run to run; the CPU spent per byte moved
// shows the per-packet cost of the code itself.
double cpu_seconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return secs(u.ru_utime) + secs(u.ru_stime);
}

store::SigningKey key_of(std::uint8_t fill) {
  store::KeyBytes k;
  k.fill(fill);
  return store::signing_key_from_bytes(k);
}

// Each endpoint on a lane of its own, as a host binds its endpoint; the stream's two ends
// run on the pool, as a host's tasks do.
EndpointPtr bind(Runtime& rt, std::size_t lane, std::uint8_t key, const QuicTuning& tuning) {
  EndpointOptions o;
  o.bind_addrs = {"127.0.0.1:0"};
  o.accept_protocols = {std::string(kMeshProtocol)};
  auto ep = bind_quic_endpoint(rt.lane_executor(lane), key_of(key), std::move(o), tuning);
  if (!ep) throw std::runtime_error(ep.error().text());
  return *ep;
}

// Reads every stream of every connection to its end; answers each with one byte.
Task<void> sink_server(EndpointPtr ep) {
  for (;;) {
    auto conn = co_await ep->accept(std::string(kMeshProtocol));
    if (!conn) co_return;
    auto serve = [](ConnectionPtr c) -> Task<void> {
      for (;;) {
        auto s = co_await c->accept_bidirectional();
        if (!s) co_return;
        std::vector<std::uint8_t> buf(kWriteChunk);
        for (;;) {
          auto n = co_await s->recv->read_some(buf);
          if (!n || *n == 0) break;
        }
        const std::uint8_t done = 1;
        auto answering = s->send->write_all({&done, 1});
        (void)co_await std::move(answering);
        auto finishing = s->send->finish();
        (void)co_await std::move(finishing);
      }
    };
    auto serving = serve(*conn);
    asio::co_spawn(co_await asio::this_coro::executor, std::move(serving), asio::detached);
  }
}

// Ends our side of `s` and waits for the receiver's one-byte answer.
Task<void> finish_and_wait_for_answer(BiStream& s) {
  auto finishing = s.send->finish();
  (void)co_await std::move(finishing);
  std::uint8_t answer = 0;
  auto reading = s.recv->read_exact({&answer, 1});
  if (auto st = co_await std::move(reading); !st) throw std::runtime_error(st.error().text());
}

// Sends `total` bytes on one stream and waits for the receiver's one-byte answer after it
// read them all; that answer marks the end of the measurement.
Task<double> quic_send(ConnectionPtr conn, std::size_t total) {
  std::vector<std::uint8_t> chunk(kWriteChunk, 0x5a);
  auto opening = conn->open_bidirectional();
  auto s = co_await std::move(opening);
  if (!s) throw std::runtime_error(s.error().text());
  const auto start = Clock::now();
  for (std::size_t sent = 0; sent < total; sent += chunk.size()) {
    auto writing = s->send->write_all(chunk);
    if (auto st = co_await std::move(writing); !st) throw std::runtime_error(st.error().text());
  }
  auto ending = finish_and_wait_for_answer(*s);
  co_await std::move(ending);
  co_return seconds_since(start);
}

// From the start of a dial to the answer's first byte on a stream of the new connection.
Task<double> quic_dial_to_first_byte(EndpointPtr from, EndpointAddr to) {
  const auto start = Clock::now();
  auto dialing = from->connect(std::move(to), std::string(kMeshProtocol));
  auto conn = co_await std::move(dialing);
  if (!conn) throw std::runtime_error(conn.error().text());
  auto opening = (*conn)->open_bidirectional();
  auto s = co_await std::move(opening);
  if (!s) throw std::runtime_error(s.error().text());
  const std::uint8_t one = 1;
  auto writing = s->send->write_all({&one, 1});
  (void)co_await std::move(writing);
  auto ending = finish_and_wait_for_answer(*s);
  co_await std::move(ending);
  co_return seconds_since(start);
}

// ---- the baseline: GnuTLS TLS 1.3 over TCP loopback, the same keys and cipher choice ----

void check(int rc, const char* what) {
  if (rc < 0) throw std::runtime_error(fmt::format("{}: {}", what, gnutls_strerror(rc)));
}

struct TlsEnd {
  quic_detail::TlsIdentity identity;
  quic_detail::TlsPeer peer;
  gnutls_session_t session = nullptr;
  ~TlsEnd() {
    if (session != nullptr) gnutls_deinit(session);
  }
};

void start_tls(TlsEnd& end, bool server, int fd) {
  const unsigned flags = (server ? GNUTLS_SERVER : GNUTLS_CLIENT) | GNUTLS_ENABLE_RAWPK;
  check(gnutls_init(&end.session, flags), "gnutls_init");
  check(gnutls_priority_set_direct(
            end.session,
            "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:"
            "+CHACHA20-POLY1305:-CTYPE-ALL:+CTYPE-CLI-RAWPK:+CTYPE-SRV-RAWPK:-SIGN-ALL:"
            "+SIGN-EDDSA-ED25519",
            nullptr),
        "priority");
  gnutls_session_set_ptr(end.session, &end.peer);
  check(gnutls_credentials_set(end.session, GNUTLS_CRD_CERTIFICATE, end.identity.credentials()),
        "credentials");
  if (server) gnutls_certificate_server_set_request(end.session, GNUTLS_CERT_REQUIRE);
  gnutls_transport_set_int(end.session, fd);
  int rc;
  do {
    rc = gnutls_handshake(end.session);
  } while (rc < 0 && gnutls_error_is_fatal(rc) == 0);
  check(rc, "handshake");
}

double tls_tcp_send(std::size_t total) {
  vyr::UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
      ::listen(listener.get(), 1) != 0 ||
      ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    throw std::runtime_error("tcp listen");

  auto a = quic_detail::TlsIdentity::from_seed(store::signing_key_bytes(key_of(3)));
  auto b = quic_detail::TlsIdentity::from_seed(store::signing_key_bytes(key_of(4)));
  if (!a || !b) throw std::runtime_error("tls identity");
  TlsEnd server{std::move(*a), {}, nullptr};
  TlsEnd client{std::move(*b), {}, nullptr};
  client.peer.expected = server.identity.id();

  std::thread reader([&] {
    vyr::UniqueFd conn(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    start_tls(server, true, conn.get());
    std::vector<std::uint8_t> buf(kWriteChunk);
    std::size_t got = 0;
    while (got < total) {
      const ssize_t n = gnutls_record_recv(server.session, buf.data(), buf.size());
      if (n <= 0) throw std::runtime_error("tls receive");
      got += static_cast<std::size_t>(n);
    }
    const std::uint8_t done = 1;
    gnutls_record_send(server.session, &done, 1);
  });

  vyr::UniqueFd sock(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (::connect(sock.get(), reinterpret_cast<sockaddr*>(&addr), len) != 0)
    throw std::runtime_error("tcp connect");
  start_tls(client, false, sock.get());
  std::vector<std::uint8_t> chunk(kWriteChunk, 0x5a);
  const auto start = Clock::now();
  for (std::size_t sent = 0; sent < total;) {
    const ssize_t n = gnutls_record_send(client.session, chunk.data(), chunk.size());
    if (n <= 0) throw std::runtime_error("tls send");
    sent += static_cast<std::size_t>(n);
  }
  std::uint8_t answer = 0;
  if (gnutls_record_recv(client.session, &answer, 1) != 1) throw std::runtime_error("tls answer");
  const double took = seconds_since(start);
  reader.join();
  return took;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 256;
  const int dials = argc > 2 ? std::atoi(argv[2]) : 50;
  const int rounds = vyr::bench::rounds_from_env(5);
  const std::size_t total = mib << 20;
  QuicTuning tuning;
  if (argc > 3) {
    tuning.stream_window = std::strtoull(argv[3], nullptr, 10) << 10;
    tuning.connection_window = 8 * tuning.stream_window;
  }
  if (argc > 4) tuning.send_buffer = std::strtoull(argv[4], nullptr, 10) << 10;

  Runtime rt(kDefaultWorkerThreads, 2);
  EndpointPtr server = bind(rt, 0, 1, tuning), client = bind(rt, 1, 2, tuning);
  auto serving = sink_server(server);
  asio::co_spawn(rt.executor(), std::move(serving), asio::detached);

  auto dialing = client->connect(server->local_addr(), std::string(kMeshProtocol));
  auto conn = block_on(rt, std::move(dialing));
  if (!conn) {
    std::fprintf(stderr, "%s\n", conn.error().text().c_str());
    return 1;
  }
  // The two alternate, round after round, so a spell of load on the machine falls on both;
  // the figures are the medians of the rounds.
  std::vector<double> quic_rates, tls_rates, ratios, quic_cpus, tls_cpus;
  std::optional<QuicPathStats> path;
  for (int round = 0; round < rounds; ++round) {
    const double cpu_before = cpu_seconds();
    const double quic_s = block_on(rt, quic_send(*conn, total));
    quic_cpus.push_back((cpu_seconds() - cpu_before) * 1e3 / static_cast<double>(mib));
    // The sender's view once the run is over: a congestion window far above what was in
    // flight, or a smoothed round trip far above the minimum, says where the time went.
    path = quic_path_stats(*conn);
    const double tls_cpu_before = cpu_seconds();
    const double tls_s = tls_tcp_send(total);
    tls_cpus.push_back((cpu_seconds() - tls_cpu_before) * 1e3 / static_cast<double>(mib));
    quic_rates.push_back(static_cast<double>(total) / 1e6 / quic_s);
    tls_rates.push_back(static_cast<double>(total) / 1e6 / tls_s);
    ratios.push_back(quic_rates.back() / tls_rates.back());
  }

  std::vector<double> times;
  for (int i = 0; i < dials; ++i)
    times.push_back(block_on(rt, quic_dial_to_first_byte(client, server->local_addr())));
  std::sort(times.begin(), times.end());
  const double median_ms = times.empty() ? 0 : times[times.size() / 2] * 1e3;

  std::printf(
      "%s",
      fmt::format("one stream, {} MiB one way on loopback, median of {} alternating rounds\n"
                  "  QUIC endpoint      {:8.1f} MB/s\n"
                  "  TLS 1.3 over TCP   {:8.1f} MB/s\n"
                  "  ratio QUIC/TLS     {:8.2f}   (rounds: {:.2f})\n"
                  "CPU time per MiB, both ends: QUIC {:.2f} ms, TLS over TCP {:.2f} ms\n"
                  "dial to first byte, median of {}: {:.2f} ms (min {:.2f}, max {:.2f})\n",
                  mib, rounds, median(quic_rates), median(tls_rates), median(ratios),
                  fmt::join(ratios, " "), median(quic_cpus), median(tls_cpus), dials, median_ms,
                  times.empty() ? 0 : times.front() * 1e3, times.empty() ? 0 : times.back() * 1e3)
          .c_str());
  if (path)
    std::printf("%s", fmt::format("QUIC sender's path after the run: smoothed RTT {:.2f} ms (min "
                                  "{:.2f}, latest {:.2f}), congestion window {} KiB, {} KiB in "
                                  "flight, stream data in datagrams of up to {} bytes\n",
                                  path->smoothed_rtt_ms, path->min_rtt_ms, path->latest_rtt_ms,
                                  path->congestion_window >> 10, path->bytes_in_flight >> 10,
                                  path->largest_data_datagram)
                          .c_str());
  client->close();
  server->close();
  return 0;
}
