// The QUIC endpoint's bounds on handshakes in progress, and its Retry: strangers who begin
// handshakes and never finish them, from one address on many ports, cannot keep a member on
// another address out; a dialer asked for a Retry still gets in; a token that is not ours
// for that dialer begins nothing.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/use_future.hpp>
#include <chrono>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "base/runtime.h"
#include "net/quic_endpoint.h"
#include "net/support/handshake_flood.h"
#include "support/eventually.h"
#include "support/keys.h"
#include "support/wine.h"

namespace vyr::net {
namespace {

using namespace std::chrono_literals;
using vyr::testing::signing_key_of;

// Where the member dials from: another address than every stranger's.
constexpr const char* kMemberBind = "127.0.0.2:0";
// Cases that tell addresses apart need a second loopback address, which wine cannot give:
// whatever loopback address one of its sockets is bound to, it sends from 127.0.0.1.
#if defined(_WIN32)
#define SKIP_WITHOUT_SECOND_LOOPBACK_ADDRESS() \
  VYR_SKIP_UNDER_WINE(                         \
      "a second loopback address (a socket bound to 127.0.0.2 sends from 127.0.0.1)")
#else
#define SKIP_WITHOUT_SECOND_LOOPBACK_ADDRESS() \
  do {                                         \
  } while (false)
#endif
// Where the strangers send from.
constexpr const char* kStrangerIp = "127.0.0.1";
// Strangers: more than the whole table of the endpoint under test.
constexpr int kStalls = 12;

class QuicHandshakeLimitsTest : public ::testing::Test {
 protected:
  // The endpoint under test: a small table and small bounds, and a handshake bound longer
  // than any test, so that a stalled handshake holds its place throughout.
  EndpointPtr bind_target(QuicTuning tuning) {
    EndpointOptions o;
    o.bind_addrs = {"127.0.0.1:0"};
    o.accept_protocols = {std::string(kMeshProtocol)};
    o.handshake_bound = 60s;
    tuning.max_connections = 8;
    return keep(bind_quic_endpoint(rt_.executor(), signing_key_of(1), o, tuning));
  }
  EndpointPtr bind_dialer(std::uint8_t key, const char* where) {
    EndpointOptions o;
    o.bind_addrs = {where};
    o.handshake_bound = 5s;
    return keep(bind_quic_endpoint(rt_.executor(), signing_key_of(key), o));
  }
  EndpointPtr keep(EndpointResult<EndpointPtr> ep) {
    EXPECT_TRUE(ep.has_value()) << ep.error().text();
    if (!ep) return nullptr;
    bound_.push_back(*ep);
    return *ep;
  }
  // Takes every connection `ep` accepts and holds it for the test.
  void hold_accepted(EndpointPtr ep) {
    asio::co_spawn(
        rt_.executor(),
        [](EndpointPtr ep, std::shared_ptr<Held> held) -> Task<void> {
          for (;;) {
            auto conn = co_await ep->accept(std::string(kMeshProtocol));
            if (!conn) co_return;
            std::lock_guard lock(held->mutex);
            held->conns.push_back(*conn);
          }
        }(std::move(ep), accepted_),
        asio::detached);
  }
  EndpointResult<ConnectionPtr> dial(const EndpointPtr& from, const EndpointAddr& to) {
    auto f = asio::co_spawn(rt_.executor(), from->connect(to, std::string(kMeshProtocol)),
                            asio::use_future);
    if (f.wait_for(60s) != std::future_status::ready) {
      ADD_FAILURE() << "timed out";
      std::abort();
    }
    return f.get();
  }

  void TearDown() override {
    for (auto& weak : bound_) {
      if (auto ep = weak.lock()) ep->close();
    }
    {
      std::lock_guard lock(accepted_->mutex);
      accepted_->conns.clear();
    }
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    auto all_gone = [&] {
      return std::all_of(bound_.begin(), bound_.end(), [](auto& w) { return w.expired(); });
    };
    while (!all_gone() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(5ms);
    }
    EXPECT_TRUE(all_gone()) << "an endpoint outlived its test";
  }

  Runtime rt_{4};
  std::vector<std::weak_ptr<Endpoint>> bound_;
  // The connections the endpoint under test accepted, taken on the run time's threads.
  struct Held {
    std::mutex mutex;
    std::vector<ConnectionPtr> conns;
  };
  std::shared_ptr<Held> accepted_ = std::make_shared<Held>();
};

// Stalls `n` handshakes; how many were answered each way.
std::map<Answer, int> stall(HandshakeStaller& staller, int n) {
  std::map<Answer, int> seen;
  for (int i = 0; i < n; ++i) ++seen[staller.stall_one()];
  return seen;
}

std::string describe(const std::map<Answer, int>& seen) {
  std::string out;
  for (const auto& [kind, n] : seen) out += fmt::format("{} {}; ", answer_name(kind), n);
  return out;
}

struct FloodCase {
  const char* name;
  std::size_t per_address;
  std::size_t retry_threshold;
  bool strangers_answer_retry;
  // How the strangers' Initials were answered (their echoes, where they answered a Retry).
  int handshakes;
  int refusals;
  int retries;
};

void PrintTo(const FloodCase& c, std::ostream* os) {
  *os << c.name;
}

class StalledHandshakes : public QuicHandshakeLimitsTest,
                          public ::testing::WithParamInterface<FloodCase> {};

TEST_P(StalledHandshakes, FromOneAddressOnManyPortsDoNotKeepAMemberOnAnotherOut) {
  SKIP_WITHOUT_SECOND_LOOPBACK_ADDRESS();
  const FloodCase& c = GetParam();
  QuicTuning t;
  t.max_handshakes = 6;
  t.max_handshakes_per_address = c.per_address;
  t.retry_threshold = c.retry_threshold;
  EndpointPtr target = bind_target(t);
  EndpointPtr member = bind_dialer(2, kMemberBind);
  ASSERT_TRUE(target && member);
  hold_accepted(target);
  HandshakeStaller staller(rt_, target, kStrangerIp, c.strangers_answer_retry);
  bound_.push_back(staller.dialer());

  const auto seen = stall(staller, kStalls);
  EXPECT_EQ(seen.count(Answer::Handshake) ? seen.at(Answer::Handshake) : 0, c.handshakes)
      << describe(seen);
  EXPECT_EQ(seen.count(Answer::Refusal) ? seen.at(Answer::Refusal) : 0, c.refusals)
      << describe(seen);
  EXPECT_EQ(staller.retries(), static_cast<std::size_t>(c.retries));

  auto conn = dial(member, target->local_addr());
  EXPECT_TRUE(conn) << conn.error().text();
  staller.close();
}

INSTANTIATE_TEST_SUITE_P(
    QuicHandshakeLimits, StalledHandshakes,
    ::testing::Values(
        // Below the Retry threshold the bound per address alone holds them.
        FloodCase{"TheBoundPerAddressRefusesTheRest", 3, 6, false, 3, kStalls - 3, 0},
        // Past the threshold every new stranger is asked for a Retry it never answers: it
        // holds nothing here.
        FloodCase{"PastTheThresholdARetryHoldsNoState", 4, 2, false, 2, 0, kStalls - 2},
        // Strangers that do answer the Retry prove their one address, and its bound holds.
        FloodCase{"StrangersWhoAnswerTheRetryMeetTheBoundPerAddress", 3, 2, true, 3, kStalls - 3,
                  kStalls - 2}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(QuicHandshakeLimitsTest, HandshakesPastTheBoundInAllAreRefusedWithTheReason) {
  SKIP_WITHOUT_SECOND_LOOPBACK_ADDRESS();
  QuicTuning t;
  t.max_handshakes = 4;
  t.max_handshakes_per_address = 3;
  t.retry_threshold = 100;  // never asked: the bounds alone
  EndpointPtr target = bind_target(t);
  EndpointPtr member = bind_dialer(2, kMemberBind);
  ASSERT_TRUE(target && member);
  HandshakeStaller first(rt_, target, "127.0.0.1", false);
  HandshakeStaller second(rt_, target, "127.0.0.3", false);
  bound_.push_back(first.dialer());
  bound_.push_back(second.dialer());

  EXPECT_EQ(describe(stall(first, 3)), "handshake 3; ");
  EXPECT_EQ(describe(stall(second, 3)), "refusal 2; handshake 1; ");
  auto conn = dial(member, target->local_addr());
  ASSERT_FALSE(conn);
  EXPECT_NE(conn.error().text().find("too many handshakes in progress"), std::string::npos)
      << conn.error().text();
  first.close();
  second.close();
}

// The target's address as seen through `relay`.
EndpointAddr via(const EndpointPtr& target, const RetryWatchRelay& relay) {
  EndpointAddr at{target->id(), {}};
  at.addrs.insert(IpSocketAddr{false, {127, 0, 0, 1}, relay.port()});
  return at;
}

TEST_F(QuicHandshakeLimitsTest, ADialAnsweredWithARetryCompletes) {
  QuicTuning t;
  t.retry_threshold = 0;  // every dialer is asked
  EndpointPtr target = bind_target(t);
  // Any address will do: the Retry is the relay's to watch.
  EndpointPtr member = bind_dialer(2, "127.0.0.1:0");
  ASSERT_TRUE(target && member);
  RetryWatchRelay relay(target->local_addr().ip_addrs().front().port);
  // A future of the run time's, not of std::async: a failed dial leaves the test without
  // waiting on an accept that never comes.
  auto accepted =
      asio::co_spawn(rt_.executor(), target->accept(std::string(kMeshProtocol)), asio::use_future);
  auto conn = dial(member, via(target, relay));
  ASSERT_TRUE(conn) << conn.error().text();
  auto theirs = accepted.get();
  ASSERT_TRUE(theirs) << theirs.error().text();
  EXPECT_EQ((*theirs)->remote_addr().id, member->id());
  EXPECT_EQ(relay.retries(), 1u);
  EXPECT_TRUE(relay.echoed_initial().has_value());
}

// Ways to present the token of a Retry: as its dialer would, or in an Initial it was not
// issued for.
enum class Presented { AsIssued, FromAnotherPort, UnderAFreshConnectionId, Forged };

struct TokenCase {
  const char* name;
  Presented how;
  Answer expected;
};

void PrintTo(const TokenCase& c, std::ostream* os) {
  *os << c.name;
}

class AnInitialWithAToken : public QuicHandshakeLimitsTest,
                            public ::testing::WithParamInterface<TokenCase> {};

// The dialer's Initial that echoed its Retry's token is kept from the target and presented
// again, tampered or not, from the relay's own address or from another port.
TEST_P(AnInitialWithAToken, BeginsAHandshakeOnlyWhereItWasIssued) {
  SKIP_WITHOUT_SECOND_LOOPBACK_ADDRESS();
  const TokenCase& c = GetParam();
  QuicTuning t;
  t.retry_threshold = 0;
  // One handshake per address: a tampered Initial that began one would lock the address out.
  t.max_handshakes_per_address = 1;
  EndpointPtr target = bind_target(t);
  EndpointPtr member = bind_dialer(2, kMemberBind);
  EndpointPtr neighbour = bind_dialer(3, "127.0.0.1:0");
  ASSERT_TRUE(target && member && neighbour);
  hold_accepted(target);
  const platform::SockAddr target_addr = sock_addr(target->local_addr().ip_addrs().front().text());
  std::vector<std::uint8_t> echo;
  platform::SockAddr relay_addr;
  {
    RetryWatchRelay relay(target_addr.port(), RetryWatchRelay::Echo::Hold);
    relay_addr = sock_addr(fmt::format("127.0.0.1:{}", relay.port()));
    // The dial never completes: its echo stays here.
    asio::co_spawn(
        rt_.executor(),
        [](EndpointPtr from, EndpointAddr to) -> Task<void> {
          (void)co_await from->connect(std::move(to), std::string(kMeshProtocol));
        }(member, via(target, relay)),
        asio::detached);
    ASSERT_TRUE(vyr::testing::eventually([&] { return relay.echoed_initial().has_value(); }));
    echo = relay.echoed_initial().value();
  }
  const LongHeader h = parse_long(echo).value();
  const auto dcid_at = static_cast<std::size_t>(h.dcid.data() - echo.data());
  const std::size_t token_at = h.token_at;
  const std::size_t token_len = h.token.size();
  platform::SockAddr from = relay_addr;
  switch (c.how) {
    case Presented::AsIssued:
      break;
    case Presented::FromAnotherPort:
      from = sock_addr("127.0.0.1:0");
      break;
    case Presented::UnderAFreshConnectionId:
      echo[dcid_at] ^= 0xff;
      break;
    case Presented::Forged:
      // The kind byte stays, the rest is not ours.
      for (std::size_t i = token_at + 1; i < token_at + token_len; ++i) echo[i] ^= 0x5a;
      break;
  }
  // The relay's port is free again: the member's repeats reach this socket now.
  auto socket = platform::UdpSocket::bind(from, 0).value();
  send_from(socket, echo, target_addr);
  std::optional<vyr::testing::Received> answer;
  while ((answer = vyr::testing::receive_one(socket)) && !(answer->peer == target_addr)) {
  }
  ASSERT_TRUE(answer) << "no answer";
  EXPECT_EQ(answer_name(classify(answer->bytes)), std::string(answer_name(c.expected)));
  if (c.expected == Answer::Refusal) {
    // The address's one handshake place is still free.
    auto conn = dial(neighbour, target->local_addr());
    EXPECT_TRUE(conn) << conn.error().text();
  }
}

INSTANTIATE_TEST_SUITE_P(
    QuicHandshakeLimits, AnInitialWithAToken,
    ::testing::Values(TokenCase{"AsIssued", Presented::AsIssued, Answer::Handshake},
                      TokenCase{"ReplayedFromAnotherPort", Presented::FromAnotherPort,
                                Answer::Refusal},
                      TokenCase{"ReplayedUnderAFreshConnectionId",
                                Presented::UnderAFreshConnectionId, Answer::Refusal},
                      TokenCase{"Forged", Presented::Forged, Answer::Refusal}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vyr::net
