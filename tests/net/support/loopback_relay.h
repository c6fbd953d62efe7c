// A UDP relay on loopback for the QUIC tests: between one dialer and a target endpoint, it
// can play a path with a small MTU or one that loses every acknowledgement for a while.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <thread>

#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>

namespace vyr::net {

// A UDP relay on loopback between one dialer and `target` that drops every datagram
// larger than `max_datagram`, as a path with a small MTU does, and, while told to, every
// datagram back from the target, as a path that loses the acknowledgements does. It runs
// on a thread of its own; only `hold_replies` and `dropped` are for other threads.
class LoopbackRelay {
 public:
  explicit LoopbackRelay(std::uint16_t target, std::size_t max_datagram = 65536)
      : socket_(io_, asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0)),
        target_(asio::ip::address_v4::loopback(), target),
        max_(max_datagram) {
    receive_next();
    thread_ = std::thread([this] { io_.run(); });
  }
  ~LoopbackRelay() {
    io_.stop();
    thread_.join();
  }
  std::uint16_t port() const { return socket_.local_endpoint().port(); }
  std::size_t dropped() const { return dropped_; }
  void hold_replies(bool hold) { hold_replies_ = hold; }

 private:
  void receive_next() {
    socket_.async_receive_from(asio::buffer(buf_), from_, [this](asio::error_code ec, std::size_t n) {
      if (ec != asio::error::operation_aborted) {
        if (!ec) relay(n);
        receive_next();  // a failed receive (an ICMP error reported late) is not the end
      }
    });
  }
  void relay(std::size_t n) {
    const bool from_target = from_ == target_;
    if (!from_target) dialer_ = from_;
    if (n > max_) {
      ++dropped_;
      return;
    }
    if (from_target && (hold_replies_ || !dialer_)) return;
    asio::error_code ignored;  // lost like any datagram
    socket_.send_to(asio::buffer(buf_.data(), n), from_target ? *dialer_ : target_, 0, ignored);
  }

  asio::io_context io_;
  asio::ip::udp::socket socket_;
  const asio::ip::udp::endpoint target_;
  const std::size_t max_;
  std::array<std::uint8_t, 65536> buf_{};
  asio::ip::udp::endpoint from_;
  std::optional<asio::ip::udp::endpoint> dialer_;
  std::atomic<std::size_t> dropped_{0};
  std::atomic<bool> hold_replies_{false};
  std::thread thread_;
};

}  // namespace vyr::net
