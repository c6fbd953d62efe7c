// A UDP relay on loopback for the QUIC tests: between one dialer and a target endpoint, it
// can play a path with a small MTU or one that loses every acknowledgement for a while.
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <thread>

#include "base/unique_fd.h"

namespace vyr::net {

// A UDP relay on loopback between one dialer and `target` that drops every datagram
// larger than `max_datagram`, as a path with a small MTU does, and, while told to, every
// datagram back from the target, as a path that loses the acknowledgements does.
class LoopbackRelay {
 public:
  explicit LoopbackRelay(std::uint16_t target, std::size_t max_datagram = 65536)
      : sock_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)),
        stop_(::eventfd(0, EFD_CLOEXEC)),
        max_(max_datagram) {
    target_.sin_family = AF_INET;
    target_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    target_.sin_port = htons(target);
    sockaddr_in self = target_;
    self.sin_port = 0;
    socklen_t len = sizeof self;
    if (::bind(sock_.get(), reinterpret_cast<sockaddr*>(&self), len) != 0 ||
        ::getsockname(sock_.get(), reinterpret_cast<sockaddr*>(&self), &len) != 0)
      throw std::runtime_error("relay bind");
    port_ = ntohs(self.sin_port);
    thread_ = std::thread([this] { run(); });
  }
  ~LoopbackRelay() {
    const std::uint64_t one = 1;
    (void)::write(stop_.get(), &one, sizeof one);
    thread_.join();
  }
  std::uint16_t port() const { return port_; }
  std::size_t dropped() const { return dropped_; }
  void hold_replies(bool hold) { hold_replies_ = hold; }

 private:
  void run() {
    std::array<std::uint8_t, 65536> buf;
    sockaddr_in dialer{};
    for (;;) {
      pollfd fds[2] = {{sock_.get(), POLLIN, 0}, {stop_.get(), POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0 || (fds[1].revents & POLLIN)) return;
      sockaddr_in from{};
      socklen_t len = sizeof from;
      const ssize_t n = ::recvfrom(sock_.get(), buf.data(), buf.size(), 0,
                                   reinterpret_cast<sockaddr*>(&from), &len);
      if (n < 0) continue;
      const bool from_target = from.sin_port == target_.sin_port;
      if (!from_target) dialer = from;
      if (static_cast<std::size_t>(n) > max_) {
        ++dropped_;
        continue;
      }
      if (from_target && hold_replies_) continue;
      const sockaddr_in& to = from_target ? dialer : target_;
      (void)::sendto(sock_.get(), buf.data(), static_cast<std::size_t>(n), 0,
                     reinterpret_cast<const sockaddr*>(&to), sizeof to);
    }
  }

  UniqueFd sock_;
  UniqueFd stop_;
  const std::size_t max_;
  sockaddr_in target_{};
  std::uint16_t port_ = 0;
  std::atomic<std::size_t> dropped_{0};
  std::atomic<bool> hold_replies_{false};
  std::thread thread_;
};

}  // namespace vyr::net
