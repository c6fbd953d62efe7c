// A broker with a network host over the QUIC endpoint, in a process of its own, for the
// end-to-end tests:
//
//   vyr-test-node --home DIR --socket NAME --listen HOST:PORT --lookup-dir DIR --journal PATH
//                 [--idle-timeout-ms N] [--op-bound-ms N]
//
// The home is DIR; the program sets VYR_HOME to it for itself, so what finds the home
// through the environment finds the same folder. Prints "ready" once the broker socket is
// bound and the endpoint is up; exits with 0 on SIGTERM (POSIX) or when its standard input
// ends. The two optional arguments shorten the connection idle timeout and the bound of the
// waiting operations, so a test sees a dead peer or an unresponsive one in seconds rather
// than the daemon's tens.
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "broker/broker.h"
#include "net/lookup.h"
#include "net/quic_endpoint.h"
#include "nethost/nethost.h"
#include "platform/process_env.h"
#include "platform/std_streams.h"
#include "process_main.h"

using namespace vyr;

namespace {

// Keep-alives go out this many times per idle timeout, so one lost packet never ends a
// connection that is alive.
constexpr int kKeepAlivesPerIdle = 3;

std::chrono::milliseconds millis_arg(const std::string& text) {
  char* end = nullptr;
  const long long value = std::strtoll(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0' || value <= 0) e2e::die("not a positive number: " + text);
  return std::chrono::milliseconds(value);
}

}  // namespace

int main(int argc, char** argv) {
  platform::write_std_streams_unchanged();
  auto args = e2e::parse_args(argc, argv,
                              {"--home", "--socket", "--listen", "--lookup-dir", "--journal",
                               "--idle-timeout-ms", "--op-bound-ms"});
  if (!args || !args->contains("--home") || !args->contains("--socket") ||
      !args->contains("--listen") || !args->contains("--lookup-dir") ||
      !args->contains("--journal")) {
    e2e::die(
        "usage: vyr-test-node --home DIR --socket NAME --listen HOST:PORT --lookup-dir DIR "
        "--journal PATH [--idle-timeout-ms N] [--op-bound-ms N]");
  }
  const std::string home = args->at("--home");
  if (home.empty()) e2e::die("the home must name a folder");
  if (auto set = platform::set_env_var("VYR_HOME", home); !set) {
    e2e::die("VYR_HOME: " + set.error().text());
  }
  e2e::block_termination();

  net::QuicTuning tuning;
  if (auto idle = args->find("--idle-timeout-ms"); idle != args->end()) {
    tuning.idle_timeout = millis_arg(idle->second);
    tuning.keep_alive = tuning.idle_timeout / kKeepAlivesPerIdle;
  }
  nethost::NetHostConfig config;
  config.home = home;
  config.bind_addr = args->at("--listen");
  // The directory finds nodes by id; the home's peer addresses find what pairing recorded.
  const store::Path identity = store::Path(home) / "identity";
  config.lookup = std::make_shared<net::ChainLookup>(std::vector<net::AddrLookupPtr>{
      std::make_shared<net::DirectoryLookup>(args->at("--lookup-dir")),
      std::make_shared<net::PeerAddrsLookup>(identity / "peer-addrs.json")});
  if (auto bound = args->find("--op-bound-ms"); bound != args->end()) {
    config.quic_op_bound = millis_arg(bound->second);
  }
  auto host = nethost::NetHost::create(
      std::move(config), [tuning](asio::any_io_executor executor, const store::SigningKey& key,
                                  net::EndpointOptions options) {
        return net::bind_quic_endpoint(std::move(executor), key, std::move(options), tuning);
      });
  if (!host) e2e::die("network host: " + host.error().text());
  auto server = broker::BrokerServer::bind(args->at("--socket"), args->at("--journal"), *host);
  if (!server) e2e::die("broker: " + server.error().text());
  std::thread serving([s = *server] { (void)broker::BrokerServer::serve(s); });
  e2e::say("ready");

  e2e::wait_for_end();
  (*server)->stop_accepting();
  serving.join();
  // Client threads of the broker may still hold it and the host; closing the endpoint ends
  // every connection and withdraws the published address whoever holds them, and returns
  // once the connections' closes have gone out: the exit below cannot cut them off.
  (*host)->endpoint()->close();
  server->reset();
  host->reset();
  std::fflush(nullptr);
  std::_Exit(EXIT_SUCCESS);
}
