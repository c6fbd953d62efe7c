// The in-memory endpoint passes the endpoint conformance suite, and does what the tests
// above the endpoint use it for.
#include "net/support/memory_endpoint.h"

#include "net/support/endpoint_conformance.h"

namespace vyr::testing {
namespace {

class MemoryFactory final : public EndpointFactory {
 public:
  net::EndpointResult<net::EndpointPtr> bind(Runtime&, const store::SigningKey& key,
                                             net::EndpointOptions options) override {
    return network_->bind(key, std::move(options));
  }
  net::EndpointAddr silent_addr(const net::EndpointId& id) override {
    net::EndpointAddr addr = net::EndpointAddr::id_only(id);
    addr.addrs.insert(network_->silent_addr());
    return addr;
  }

 private:
  std::shared_ptr<MemoryNetwork> network_ = MemoryNetwork::create();
};

INSTANTIATE_TEST_SUITE_P(Memory, EndpointConformance, ::testing::Values(EndpointFactoryMaker([] {
                           return std::make_unique<MemoryFactory>();
                         })));

}  // namespace
}  // namespace vyr::testing
