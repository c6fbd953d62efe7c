// A node's own connections to one peer, with vyr-test-node processes on loopback over real
// QUIC (the idle timeout is the daemon's, 30 s):
// - one client dials the peer 40 times in a row, opening nothing: how many dials got in,
//   and how many connections each side holds once the replaced ones have closed;
// - a node holding 16 connections to the peer is SIGKILLed and restarted at once with the
//   same home: how long from the kill until its first dial of the peer got in;
// - a node stops cleanly (the end of its input) 20 times: after how long the peer announces
//   it disconnected, and how many of the stops it saw before the idle timeout.
//
//   nethost_share_bench [dials] [stops]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "e2e/e2e_fixture.h"

using namespace vyr::e2e::testing;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kDefaultDials = 40;
constexpr std::size_t kDefaultStops = 20;
constexpr std::size_t kHeld = 16;
// A stop the peer has not announced within this was missed: only its idle timeout, 30 s
// later, would end the connection.
constexpr auto kMissedAfter = std::chrono::seconds(10);

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

std::uint64_t conn_count(const Node& node) {
  auto c = node.client();
  c->send("net-status");
  return c->wait_for("net-status-reply")["payload"]["conn_count"].get<std::uint64_t>();
}

// Polls until `node` holds `n` connections or a few seconds pass; what it holds then.
std::uint64_t settle_at(const Node& node, std::uint64_t n) {
  const auto deadline = Clock::now() + std::chrono::seconds(5);
  std::uint64_t now = conn_count(node);
  while (now != n && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    now = conn_count(node);
  }
  return now;
}

// Whether a dial of `addr` got in.
bool dial_ok(TestClient& c, const Json& addr) {
  c.send("net-dial", Json{{"addr", addr}});
  const Json reply = c.next().value();
  if (reply["kind"] == "net-dialed") return true;
  std::printf("  refused: %s\n", reply["payload"]["message"].dump().c_str());
  return false;
}

struct Pair {
  NodeFiles fa, fb;
  Pair() {
    write_subnet(fa.home.path(), "bench", 0x44);
    write_subnet(fb.home.path(), "bench", 0x44);
  }
};

void many_dials(std::size_t dials) {
  Pair files;
  Node b(files.fb, Place{});
  Node a(files.fa, Place{});
  auto c = a.client();
  std::size_t ok = 0;
  const auto start = Clock::now();
  for (std::size_t i = 0; i < dials; ++i) ok += dial_ok(*c, b.addr()) ? 1 : 0;
  const double took = ms_since(start);
  const std::uint64_t held_b = settle_at(b, kHeld);
  const std::uint64_t held_a = settle_at(a, kHeld);
  std::printf(
      "%zu dials in a row: %zu got in (%.1f ms each); the peer holds %llu, the dialler %llu\n",
      dials, ok, took / static_cast<double>(dials), static_cast<unsigned long long>(held_b),
      static_cast<unsigned long long>(held_a));
}

void killed_and_restarted() {
  Pair files;
  Node b(files.fb, Place{});
  std::optional<Node> a(std::in_place, files.fa, Place{});
  {
    auto c = a->client();
    for (std::size_t i = 0; i < kHeld; ++i) dial_ok(*c, b.addr());
  }
  const std::uint64_t held = settle_at(b, kHeld);
  const auto killed = Clock::now();
  a->proc().kill();
  (void)a->proc().wait_exit(kExitWait);
  a.reset();
  a.emplace(files.fa, Place{});
  const double up = ms_since(killed);
  auto c = a->client();
  int tries = 1;
  while (!dial_ok(*c, b.addr())) ++tries;
  std::printf(
      "SIGKILLed holding %llu connections, restarted: up after %.0f ms, its dial got in %.0f ms "
      "after the kill (%d tries); the peer holds %llu\n",
      static_cast<unsigned long long>(held), up, ms_since(killed), tries,
      static_cast<unsigned long long>(settle_at(b, kHeld)));
}

void clean_stops(std::size_t stops) {
  Pair files;
  Node b(files.fb, Place{});
  auto watch = b.client();
  watch->send("net-presence-subscribe", Json{{"from_seq", 0}});
  std::vector<double> seen;
  for (std::size_t i = 0; i < stops; ++i) {
    Node a(files.fa, Place{});
    {
      auto c = a.client();
      dial_ok(*c, b.addr());
    }
    (void)watch->wait_for("net-presence-event");  // connected
    const auto stopped = Clock::now();
    a.proc().close_input();
    try {
      (void)watch->wait_for("net-presence-event", nullptr,
                            std::chrono::duration_cast<std::chrono::milliseconds>(kMissedAfter));
      seen.push_back(ms_since(stopped));
    } catch (const std::runtime_error&) {
      // Missed: the idle timeout ends it later; wait for that before the next round.
      (void)watch->wait_for("net-presence-event", nullptr, std::chrono::seconds(60));
    }
    (void)a.proc().wait_exit(kExitWait);
  }
  std::sort(seen.begin(), seen.end());
  if (seen.empty()) {
    std::printf("clean stops: none of %zu seen before the idle timeout\n", stops);
    return;
  }
  std::printf(
      "clean stops: %zu of %zu seen before the idle timeout, after %.1f ms median, %.1f ms "
      "at most (from the end of the node's input)\n",
      seen.size(), stops, seen[seen.size() / 2], seen.back());
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t dials = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : kDefaultDials;
  const std::size_t stops = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : kDefaultStops;
  many_dials(dials);
  killed_and_restarted();
  clean_stops(stops);
}
