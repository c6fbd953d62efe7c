// Stalled handshakes from loopback, for the tests and the benchmark of the QUIC endpoint's
// handshake bounds: each a real first Initial under fresh connection ids, sent from a UDP
// socket of its own (one source port each) that then never answers, as a stranger who
// copies a dialer's Initial would. Also the few facts of a QUIC long header they read.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>

#include "base/runtime.h"
#include "net/endpoint.h"
#include "net/quic_endpoint.h"
#include "platform/udp_socket.h"
#include "support/keys.h"
#include "support/udp_wait.h"

namespace vyr::net {

// ---- what the tests read of a datagram (QUIC version 1 long headers) ----------------

enum class LongType { Initial = 0, ZeroRtt = 1, Handshake = 2, Retry = 3 };

struct LongHeader {
  LongType type = LongType::Initial;
  std::span<const std::uint8_t> dcid;
  std::span<const std::uint8_t> scid;
  std::span<const std::uint8_t> token;  // Initial only
  std::size_t token_at = 0;             // where the token starts in the datagram
  std::size_t end = 0;                  // where the packet ends in the datagram
};

// The long-header packet at the front of `d`; none for a short header or a cut packet.
inline std::optional<LongHeader> parse_long(std::span<const std::uint8_t> d) {
  std::size_t at = 0;
  auto take = [&](std::size_t n) -> std::optional<std::span<const std::uint8_t>> {
    if (d.size() - at < n) return std::nullopt;
    auto out = d.subspan(at, n);
    at += n;
    return out;
  };
  auto varint = [&]() -> std::optional<std::uint64_t> {
    if (at >= d.size()) return std::nullopt;
    const std::size_t len = std::size_t{1} << (d[at] >> 6);
    auto bytes = take(len);
    if (!bytes) return std::nullopt;
    std::uint64_t v = (*bytes)[0] & 0x3f;
    for (std::size_t i = 1; i < len; ++i) v = (v << 8) | (*bytes)[i];
    return v;
  };
  auto first = take(5);  // flags and version
  if (!first || ((*first)[0] & 0x80) == 0) return std::nullopt;
  LongHeader h;
  h.type = static_cast<LongType>(((*first)[0] >> 4) & 3);
  auto dlen = take(1);
  auto dcid = dlen ? take((*dlen)[0]) : std::nullopt;
  auto slen = dcid ? take(1) : std::nullopt;
  auto scid = slen ? take((*slen)[0]) : std::nullopt;
  if (!scid) return std::nullopt;
  h.dcid = *dcid;
  h.scid = *scid;
  if (h.type == LongType::Retry) {
    h.end = d.size();
    return h;
  }
  if (h.type == LongType::Initial) {
    auto tlen = varint();
    h.token_at = at;
    auto token = tlen ? take(static_cast<std::size_t>(*tlen)) : std::nullopt;
    if (!token) return std::nullopt;
    h.token = *token;
  }
  auto length = varint();
  if (!length || d.size() - at < *length) return std::nullopt;
  h.end = at + static_cast<std::size_t>(*length);
  return h;
}

// How the endpoint answered a new dialer's Initial.
enum class Answer {
  None,       // not at all, in time
  Retry,      // with a Retry: prove your address first
  Refusal,    // with a lone Initial: the close it sends without taking state
  Handshake,  // with its flight: an Initial coalesced with the Handshake packets that follow
};

inline Answer classify(std::span<const std::uint8_t> d) {
  auto h = parse_long(d);
  if (!h) return Answer::None;
  if (h->type == LongType::Retry) return Answer::Retry;
  return h->end < d.size() ? Answer::Handshake : Answer::Refusal;
}

inline const char* answer_name(Answer a) {
  switch (a) {
    case Answer::None:
      return "none";
    case Answer::Retry:
      return "Retry";
    case Answer::Refusal:
      return "refusal";
    case Answer::Handshake:
      return "handshake";
  }
  return "?";
}

inline platform::SockAddr sock_addr(const std::string& text) {
  return platform::parse_sock_addr(text).value();
}

inline void send_from(platform::UdpSocket& socket, std::span<const std::uint8_t> bytes,
                      const platform::SockAddr& to) {
  const platform::SendSlot slot{bytes, to, {}};
  while (socket.send_batch({&slot, 1}).value_or(1) == 0) {
    (void)testing::wait_ready(socket.native_handle(), testing::Readiness::Write);
  }
}

// ---- stalled handshakes ----------------------------------------------------------

// Stalls handshakes with `target` from `source_ip`, one new source port each. The first
// Initials are a real dialer's (an endpoint of its own, whose dials go to the stalling
// socket and are left to time out). Not thread-safe: one caller at a time.
class HandshakeStaller {
 public:
  // `answer_retry`: a stall that is asked for a Retry echoes its token, as a stranger at
  // a real address can, and stalls only after that; otherwise it never answers at all.
  HandshakeStaller(Runtime& rt, const EndpointPtr& target, std::string source_ip, bool answer_retry)
      : rt_(rt),
        target_id_(target->id()),
        target_(to_sock(target->local_addr())),
        source_ip_(std::move(source_ip)),
        answer_retry_(answer_retry) {
    EndpointOptions options;
    options.bind_addrs = {"127.0.0.1:0"};
    // Its dials only lend their first Initials; they need not wait long for an answer.
    options.handshake_bound = std::chrono::milliseconds(1000);
    QuicTuning tuning;
    tuning.max_connections = 1 << 16;
    dialer_ =
        bind_quic_endpoint(rt.executor(), testing::signing_key_of(0xd1), options, tuning).value();
  }
  ~HandshakeStaller() { close(); }
  void close() {
    if (dialer_) dialer_->close();
  }
  // The dialer lending the Initials; it must be gone before its run time stops.
  std::weak_ptr<Endpoint> dialer() const { return dialer_; }

  // Stalls one more handshake; how the target answered its Initial (the Initial that
  // echoed the token, where a Retry was answered).
  Answer stall_one() {
    auto socket = platform::UdpSocket::bind(sock_addr(source_ip_ + ":0"), 0);
    if (!socket) return Answer::None;
    const platform::SockAddr here = socket->bound();
    EndpointAddr at{target_id_, {}};
    at.addrs.insert(IpSocketAddr::parse(here.text()).value());
    asio::co_spawn(
        rt_.executor(),
        [](EndpointPtr d, EndpointAddr to) -> Task<void> {
          (void)co_await d->connect(std::move(to), std::string(kMeshProtocol));
        }(dialer_, std::move(at)),
        asio::detached);
    auto first = next_from_dialer(*socket, std::nullopt);
    if (!first) return Answer::None;
    send_from(*socket, first->bytes, target_);
    auto answer = next_from_target(*socket);
    Answer kind = answer ? classify(answer->bytes) : Answer::None;
    if (kind == Answer::Retry) {
      ++retries_;
      if (answer_retry_) {
        const auto retry = parse_long(answer->bytes).value();
        const std::vector<std::uint8_t> new_dcid(retry.scid.begin(), retry.scid.end());
        send_from(*socket, answer->bytes, first->peer);
        auto echo = next_from_dialer(*socket, new_dcid);
        if (!echo) return Answer::None;
        send_from(*socket, echo->bytes, target_);
        answer = next_from_target(*socket);
        kind = answer ? classify(answer->bytes) : Answer::None;
      }
    }
    // Kept open, unread: the target's flight and its repeats go nowhere.
    held_.push_back(std::move(*socket));
    return kind;
  }
  // Stall sockets past this many are closed, oldest first: the target cannot tell.
  void keep_at_most(std::size_t n) {
    while (held_.size() > n) held_.erase(held_.begin());
  }
  std::size_t retries() const { return retries_; }

 private:
  static platform::SockAddr to_sock(const EndpointAddr& addr) {
    return sock_addr(addr.ip_addrs().front().text());
  }
  // The dialer's next Initial to this socket; with `dcid`, the next sent to that id.
  std::optional<testing::Received> next_from_dialer(
      platform::UdpSocket& socket, const std::optional<std::vector<std::uint8_t>>& dcid) {
    for (int i = 0; i < kPatience; ++i) {
      auto got = testing::receive_one(socket);
      if (!got) return std::nullopt;
      if (got->peer == target_) continue;
      auto h = parse_long(got->bytes);
      if (!h || h->type != LongType::Initial) continue;
      if (dcid && !std::equal(h->dcid.begin(), h->dcid.end(), dcid->begin(), dcid->end())) continue;
      return got;
    }
    return std::nullopt;
  }
  std::optional<testing::Received> next_from_target(platform::UdpSocket& socket) {
    for (int i = 0; i < kPatience; ++i) {
      auto got = testing::receive_one(socket);
      if (!got) return std::nullopt;
      if (got->peer == target_) return got;
    }
    return std::nullopt;
  }

  // Datagrams skipped (the dialer's repeats) before a wait gives up.
  static constexpr int kPatience = 64;

  Runtime& rt_;
  const EndpointId target_id_;
  const platform::SockAddr target_;
  const std::string source_ip_;
  const bool answer_retry_;
  EndpointPtr dialer_;
  std::vector<platform::UdpSocket> held_;
  std::size_t retries_ = 0;
};

// ---- a relay that watches the handshake ---------------------------------------------

// A UDP relay on loopback between one dialer and `target` that counts the Retry packets the
// target sends and keeps the dialer's first Initial that carried a token; told to, it keeps
// that Initial from the target. Runs on its own thread; its accessors are for any thread.
class RetryWatchRelay {
 public:
  enum class Echo { Pass, Hold };
  explicit RetryWatchRelay(std::uint16_t target, Echo echo = Echo::Pass)
      : socket_(io_, asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0)),
        target_(asio::ip::address_v4::loopback(), target),
        hold_echo_(echo == Echo::Hold) {
    receive_next();
    thread_ = std::thread([this] { io_.run(); });
  }
  ~RetryWatchRelay() {
    io_.stop();
    thread_.join();
  }
  std::uint16_t port() const { return socket_.local_endpoint().port(); }
  std::size_t retries() const { return retries_; }
  std::optional<std::vector<std::uint8_t>> echoed_initial() const {
    std::lock_guard lock(mutex_);
    return echoed_;
  }

 private:
  void receive_next() {
    socket_.async_receive_from(asio::buffer(buf_), from_,
                               [this](asio::error_code ec, std::size_t n) {
                                 if (ec == asio::error::operation_aborted) return;
                                 if (!ec) relay({buf_.data(), n});
                                 receive_next();
                               });
  }
  void relay(std::span<const std::uint8_t> d) {
    const bool from_target = from_ == target_;
    auto h = parse_long(d);
    if (from_target && h && h->type == LongType::Retry) ++retries_;
    if (!from_target) {
      dialer_ = from_;
      if (h && h->type == LongType::Initial && !h->token.empty()) {
        std::lock_guard lock(mutex_);
        if (!echoed_) echoed_.emplace(d.begin(), d.end());
        if (hold_echo_) return;
      }
    }
    if (from_target && !dialer_) return;
    asio::error_code ignored;
    socket_.send_to(asio::buffer(d.data(), d.size()), from_target ? *dialer_ : target_, 0, ignored);
  }

  asio::io_context io_;
  asio::ip::udp::socket socket_;
  const asio::ip::udp::endpoint target_;
  const bool hold_echo_;
  std::array<std::uint8_t, 65536> buf_{};
  asio::ip::udp::endpoint from_;
  std::optional<asio::ip::udp::endpoint> dialer_;
  std::atomic<std::size_t> retries_{0};
  mutable std::mutex mutex_;
  std::optional<std::vector<std::uint8_t>> echoed_;
  std::thread thread_;
};

}  // namespace vyr::net
