// The QUIC endpoint against the conformance suite every endpoint passes.
#include "net/quic_endpoint.h"
#include "net/support/endpoint_conformance.h"
#include "platform/udp_socket.h"

namespace vyr::testing {
namespace {

class QuicFactory final : public EndpointFactory {
 public:
  net::EndpointResult<net::EndpointPtr> bind(Runtime& runtime, const store::SigningKey& key,
                                             net::EndpointOptions options) override {
    if (options.bind_addrs.empty()) options.bind_addrs = {"127.0.0.1:0"};
    return net::bind_quic_endpoint(runtime.executor(), key, std::move(options));
  }

  // A bound socket nobody reads: datagrams to it vanish without an error coming back.
  net::EndpointAddr silent_addr(const net::EndpointId& id) override {
    if (!silent_) {
      auto s = platform::UdpSocket::bind(*platform::parse_sock_addr("127.0.0.1:0"), 1 << 16);
      if (!s) throw std::runtime_error(s.error().text());
      silent_.emplace(std::move(*s));
    }
    return {id, {net::IpSocketAddr{false, {127, 0, 0, 1}, silent_->bound().port()}}};
  }

 private:
  std::optional<platform::UdpSocket> silent_;
};

INSTANTIATE_TEST_SUITE_P(Quic, EndpointConformance, ::testing::Values(EndpointFactoryMaker([] {
                           return std::make_unique<QuicFactory>();
                         })));

}  // namespace
}  // namespace vyr::testing
