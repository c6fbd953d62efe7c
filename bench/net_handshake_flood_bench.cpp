// How long a member's dial to a QUIC endpoint takes while strangers flood it with stalled
// handshakes from one other address (each a real first Initial under fresh connection ids,
// from a port of its own, never finished), beside the same dials without the flood.
//
//   net_handshake_flood_bench [dials, default 20] [stalls per second, default 250]
//
// The endpoint runs with the default tuning and handshake bound, bound to 127.0.0.1; the
// strangers send from 127.0.0.1, the member dials from 127.0.0.2. Three floods: strangers
// that never answer a Retry (copied Initials, forged addresses), strangers that echo its
// token (a real address), and unanswering strangers from two addresses, which together take
// the handshakes past the Retry threshold. Each flood runs 1.5 s before the dials and through them.
// Prints the median and the slowest dial, the failures, and how the strangers' Initials
// were answered.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/this_coro.hpp>

#include "base/runtime.h"
#include "figures.h"
#include "net/quic_endpoint.h"
#include "net/support/handshake_flood.h"
#include "support/keys.h"

namespace {

using namespace vyr;
using namespace vyr::net;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Flood before the first dial, as long as the attack the figure answers took to fill the
// table it had.
constexpr auto kWarmUp = 1500ms;
// Stall sockets kept open; older ones close (the endpoint cannot tell).
constexpr std::size_t kOpenStalls = 512;

struct Dials {
  std::vector<double> ms;
  int failed = 0;
  std::string first_error;
};

Dials dial_many(Runtime& rt, const EndpointPtr& member, const EndpointPtr& target, int n) {
  Dials out;
  for (int i = 0; i < n; ++i) {
    const auto start = Clock::now();
    auto conn = block_on(rt, member->connect(target->local_addr(), std::string(kMeshProtocol)));
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    if (conn) {
      out.ms.push_back(ms);
      (*conn)->close(0, "measured");
    } else {
      ++out.failed;
      if (out.first_error.empty()) out.first_error = conn.error().text();
    }
  }
  return out;
}

void print(const char* what, const Dials& d) {
  std::vector<double> ms = d.ms;
  std::sort(ms.begin(), ms.end());
  fmt::print("{}: {} dials, median {:.1f} ms, slowest {:.1f} ms, {} failed{}\n", what, ms.size(),
             ms.empty() ? 0.0 : vyr::bench::median(ms), ms.empty() ? 0.0 : ms.back(), d.failed,
             d.first_error.empty() ? "" : " (" + d.first_error + ")");
}

// Strangers send from each of `sources` in turn.
Dials under_flood(Runtime& rt, const EndpointPtr& member, const EndpointPtr& target, int dials,
                  int rate, bool answer_retry, const std::vector<std::string>& sources) {
  std::atomic<bool> stop{false};
  std::map<Answer, int> answers;
  int sent = 0;
  std::thread flood([&] {
    std::vector<std::unique_ptr<HandshakeStaller>> stallers;
    for (const std::string& ip : sources)
      stallers.push_back(std::make_unique<HandshakeStaller>(rt, target, ip, answer_retry));
    const auto step = std::chrono::nanoseconds(1'000'000'000 / rate);
    auto next = Clock::now();
    while (!stop) {
      HandshakeStaller& staller = *stallers[static_cast<std::size_t>(sent) % stallers.size()];
      ++answers[staller.stall_one()];
      ++sent;
      staller.keep_at_most(kOpenStalls);
      next += step;
      std::this_thread::sleep_until(next);
    }
    for (auto& s : stallers) s->close();
  });
  std::this_thread::sleep_for(kWarmUp);
  Dials d = dial_many(rt, member, target, dials);
  stop = true;
  flood.join();
  std::string seen;
  for (const auto& [kind, n] : answers) seen += fmt::format(" {} {}", answer_name(kind), n);
  fmt::print("  strangers: {} Initials, answered:{}\n", sent, seen);
  return d;
}

}  // namespace

int main(int argc, char** argv) {
  const int dials = argc > 1 ? std::atoi(argv[1]) : 20;
  const int rate = argc > 2 ? std::atoi(argv[2]) : 250;
  Runtime rt(kDefaultWorkerThreads);

  EndpointOptions target_options;
  target_options.bind_addrs = {"127.0.0.1:0"};
  target_options.accept_protocols = {std::string(kMeshProtocol)};
  auto target = bind_quic_endpoint(rt.executor(), testing::signing_key_of(1), target_options);
  EndpointOptions member_options;
  member_options.bind_addrs = {"127.0.0.2:0"};
  auto member = bind_quic_endpoint(rt.executor(), testing::signing_key_of(2), member_options);
  if (!target || !member) {
    std::fprintf(stderr, "bind failed\n");
    return 1;
  }
  // Takes every connection and holds it until the member closes it: the dials measured end
  // at the handshake, and a connection dropped here could close before the dialer knew.
  asio::co_spawn(
      rt.executor(),
      [](EndpointPtr ep) -> Task<void> {
        for (;;) {
          auto conn = co_await ep->accept(std::string(kMeshProtocol));
          if (!conn) co_return;
          asio::co_spawn(
              co_await asio::this_coro::executor,
              [](ConnectionPtr c) -> Task<void> { (void)co_await c->closed(); }(*conn),
              asio::detached);
        }
      }(*target),
      asio::detached);

  print("no flood", dial_many(rt, *member, *target, dials));
  const std::vector<std::string> one{"127.0.0.1"};
  const std::vector<std::string> two{"127.0.0.1", "127.0.0.3"};
  struct Flood {
    const char* what;
    const std::vector<std::string>& sources;
    bool answer_retry;
  };
  const Flood floods[] = {
      {"from 127.0.0.1, Retry unanswered", one, false},
      {"from 127.0.0.1, Retry answered", one, true},
      // Two addresses take handshakes past the Retry threshold: the member pays a Retry.
      {"from 127.0.0.1 and 127.0.0.3, Retry unanswered", two, false},
  };
  for (const Flood& f : floods) {
    fmt::print("flood of {} stalled handshakes a second {}\n", rate, f.what);
    print("  member from 127.0.0.2",
          under_flood(rt, *member, *target, dials, rate, f.answer_retry, f.sources));
    // The stalled handshakes of one flood run out before the next.
    std::this_thread::sleep_for(kDefaultHandshakeBound + 1s);
  }

  (*member)->close();
  (*target)->close();
  std::this_thread::sleep_for(200ms);
  return 0;
}
