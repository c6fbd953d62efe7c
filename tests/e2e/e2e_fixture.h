// Brokers in processes of their own for the end-to-end tests: the test node and the test
// seed holder started as children, on POSIX optionally inside a pair of network namespaces
// joined by a veth link, and clients that speak the broker protocol to the nodes.
//
// Cleanup order is the declaration order reversed: a `Namespaces` is declared before the
// processes that run in it, so every process is gone before its namespace is deleted, and
// deleting a namespace deletes the veth end inside it. Names carry the test process's id,
// so parallel runs never meet.
#pragma once

#if !defined(_WIN32)
#include <signal.h>
#include <unistd.h>
#endif

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "broker/broker_fixture.h"
#include "broker/test_client.h"
#include "platform/piped_child.h"
#include "store/subnet.h"
#include "support/child_helper.h"
#include "support/scratch_dir.h"

namespace vyr::e2e::testing {

using broker::testing::b64;
using broker::testing::Json;
using broker::testing::TestClient;
using vyr::testing::ScratchDir;
using namespace std::chrono_literals;

// Short enough that a dead peer is seen within seconds, long enough that the keep-alives
// (a third of it) keep a live connection on a loaded machine.
inline constexpr auto kShortIdle = 2000ms;
// The waiting operations' bound when a test meets an unresponsive peer.
inline constexpr auto kShortOpBound = 1000ms;
// How long a child may take to end after SIGTERM or the end of its input.
inline constexpr auto kExitWait = 10s;

// The program the build names `built` (VYR_TEST_NODE, VYR_TEST_SEED_HOLDER). On Windows
// that is only its file name, looked for beside the test executable where the build puts
// it: the tree's own paths are those of the machine that cross-built it.
inline std::string test_program(const char* built) {
#if defined(_WIN32)
  return vyr::testing::program_beside_tests(vyr::win32::widen(built).value());
#else
  return built;
#endif
}

#if !defined(_WIN32)

inline const char* ip_program() {
  for (const char* path : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"}) {
    if (::access(path, X_OK) == 0) return path;
  }
  return nullptr;
}

// Runs `ip` with `args` to its end; the error names the command when it fails.
inline std::optional<std::string> run_ip(const std::vector<std::string>& args) {
  const char* ip = ip_program();
  if (ip == nullptr) return "no ip program";
  auto child = platform::spawn_piped(ip, args);
  if (!child) return child.error().text();
  child->input.close();
  auto code = child->process.wait();
  if (!code || *code != 0) {
    std::string line = "ip";
    for (const auto& a : args) line += " " + a;
    return line + " failed";
  }
  return std::nullopt;
}

// Why namespace cases cannot run here, or none when they can.
inline std::optional<std::string> namespaces_unavailable() {
  if (::geteuid() != 0) return "network namespaces need root; run as root to cover the veth cases";
  if (ip_program() == nullptr) return "the ip program (iproute2) is not installed";
  return std::nullopt;
}

// Two network namespaces joined by a veth pair, 10.77.0.1 on the first and 10.77.0.2 on
// the second, both ends and both loopbacks up.
class Namespaces {
 public:
  static constexpr const char* kAddrs[2] = {"10.77.0.1", "10.77.0.2"};

  Namespaces() {
    const std::string base = broker::testing::unique_name("e2e");
    for (int side = 0; side < 2; ++side) {
      names_[side] = base + (side == 0 ? "-a" : "-b");
      // Interface names are at most 15 bytes; each lives inside its own namespace only.
      links_[side] = side == 0 ? "vyra" : "vyrb";
    }
    for (int side = 0; side < 2; ++side) {
      if (auto failed = run_ip({"netns", "add", names_[side]})) {
        error_ = failed;
        return;
      }
      made_[side] = true;
    }
    const std::vector<std::vector<std::string>> steps = {
        {"link", "add", links_[0], "netns", names_[0], "type", "veth", "peer", "name", links_[1],
         "netns", names_[1]},
        {"-n", names_[0], "addr", "add", std::string(kAddrs[0]) + "/24", "dev", links_[0]},
        {"-n", names_[1], "addr", "add", std::string(kAddrs[1]) + "/24", "dev", links_[1]},
        {"-n", names_[0], "link", "set", links_[0], "up"},
        {"-n", names_[1], "link", "set", links_[1], "up"},
        {"-n", names_[0], "link", "set", "lo", "up"},
        {"-n", names_[1], "link", "set", "lo", "up"},
    };
    for (const auto& step : steps) {
      if (auto failed = run_ip(step)) {
        error_ = failed;
        return;
      }
    }
  }
  Namespaces(const Namespaces&) = delete;
  Namespaces& operator=(const Namespaces&) = delete;
  ~Namespaces() {
    for (int side = 0; side < 2; ++side) {
      if (made_[side]) (void)run_ip({"netns", "del", names_[side]});
    }
  }

  const std::optional<std::string>& error() const { return error_; }
  const std::string& name(int side) const { return names_[side]; }
  const std::string& link(int side) const { return links_[side]; }
  std::optional<std::string> set_link(int side, bool up) {
    return run_ip({"-n", names_[side], "link", "set", links_[side], up ? "up" : "down"});
  }

 private:
  std::string names_[2];
  std::string links_[2];
  bool made_[2] = {false, false};
  std::optional<std::string> error_;
};

#endif  // !_WIN32

// Where a child runs: its namespace (none: this one; POSIX only) and the address it
// listens on.
struct Place {
  std::optional<std::string> netns;
  std::string host = "127.0.0.1";
};

// Starts `command` (the program and its arguments) at `place`.
inline Result<platform::PipedChild> start_at([[maybe_unused]] const Place& place,
                                             const std::vector<std::string>& command) {
#if !defined(_WIN32)
  // ip execs the program once inside the namespace: the child's id is the program's, so
  // signals reach it and nothing else.
  if (place.netns) {
    std::vector<std::string> args = {"netns", "exec", *place.netns};
    args.insert(args.end(), command.begin(), command.end());
    return platform::spawn_piped(ip_program(), args);
  }
#endif
  return platform::spawn_piped(command.front(), {std::next(command.begin()), command.end()});
}

// Lets a child that a test stopped run on, so it sees the end of its input. Nothing stops
// a child on Windows.
inline void let_run([[maybe_unused]] std::uint32_t pid) {
#if !defined(_WIN32)
  ::kill(static_cast<pid_t>(pid), SIGCONT);
#endif
}

// A started child that printed its "ready" line. It inherits our environment, and with it
// VYR_NTP_SERVER, which the test main insists on. Dropping it ends it: the end of its input
// first, a kill when it does not go.
class ChildProc {
 public:
  ChildProc(const Place& place, const std::vector<std::string>& command) {
    auto child = start_at(place, command);
    if (!child) throw std::runtime_error("spawn: " + child.error().text());
    child_ = std::move(*child);
    ready_line_ = read_line();
  }
  ChildProc(const ChildProc&) = delete;
  ChildProc& operator=(const ChildProc&) = delete;
  ~ChildProc() {
    if (child_.process.reaped()) return;
    let_run(pid());
    child_.input.close();
    if (!exited_within(kExitWait)) (void)child_.process.kill();
    (void)child_.process.wait();
  }

  // The first line the child printed; empty when it ended without one.
  const std::string& ready_line() const { return ready_line_; }
  std::uint32_t pid() const { return child_.process.pid(); }
  // Ends the child at once, with no word to anyone: SIGKILL, or TerminateProcess on
  // Windows.
  void kill() { (void)child_.process.kill(); }
  void close_input() { child_.input.close(); }
  // The exit code once the child has ended, none when it has not within `limit`.
  std::optional<int> wait_exit(std::chrono::milliseconds limit) {
    if (!exited_within(limit)) return std::nullopt;
    return exit_code_;
  }

 private:
  std::string read_line() {
    std::string line;
    std::byte c{};
    for (;;) {
      auto n = child_.output.read(std::span(&c, 1));
      if (!n || *n == 0 || c == std::byte{'\n'}) return line;
      line.push_back(static_cast<char>(c));
    }
  }
  bool exited_within(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      auto code = child_.process.try_wait();
      if (code && *code) {
        exit_code_ = **code;
        return true;
      }
      std::this_thread::sleep_for(5ms);  // polling the child's state, not waiting out a time
    }
    return false;
  }

  platform::PipedChild child_;
  std::string ready_line_;
  int exit_code_ = 0;
};

#if !defined(_WIN32)
inline void send_signal(const ChildProc& proc, int sig) {
  ::kill(static_cast<pid_t>(proc.pid()), sig);
}
#endif

// The ways a program is asked to stop cleanly, as entries of a table of cases: the end of
// its input on every system, SIGTERM where there are signals.
inline void close_input(ChildProc& proc) {
  proc.close_input();
}
#if !defined(_WIN32)
inline void send_sigterm(ChildProc& proc) {
  send_signal(proc, SIGTERM);
}
#endif

inline void write_subnet(const std::filesystem::path& home, const std::string& name,
                         std::uint8_t seed_byte, std::uint64_t epoch = 1) {
  std::filesystem::create_directories(home / "identity");
  store::SubnetStore store = store::SubnetStore::load_from(home / "identity" / "subnet.json");
  std::array<std::uint8_t, store::kSeedLen> seed{};
  for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<std::uint8_t>(seed_byte + i);
  if (!store.create(name, seed, epoch)) throw std::runtime_error("subnet " + name + " exists");
  if (!store.save_to(home / "identity" / "subnet.json"))
    throw std::runtime_error("cannot save subnet.json");
}

struct NodeOptions {
  std::optional<std::chrono::milliseconds> idle;
  std::optional<std::chrono::milliseconds> op_bound;
};

// The home, lookup folder, journal and socket name of one node: they outlive the process,
// so a node can be restarted with the same ones.
struct NodeFiles {
  ScratchDir home;
  ScratchDir lookup;
  std::string socket = broker::testing::unique_name("e2e");
};

// One vyr-test-node.
class Node {
 public:
  Node(NodeFiles& files, const Place& place, NodeOptions options = {})
      : files_(files), proc_(place, command(files, place, options)) {
    if (proc_.ready_line() != "ready") {
      throw std::runtime_error("vyr-test-node did not get ready: '" + proc_.ready_line() + "'");
    }
    auto c = client();
    c->send("net-status");
    status_ = c->wait_for("net-status-reply")["payload"];
  }

  std::unique_ptr<TestClient> client() const { return std::make_unique<TestClient>(files_.socket); }
  const Json& addr() const { return status_["addr"]; }
  std::string id() const { return status_["node_id_hex"].get<std::string>(); }
  ChildProc& proc() { return proc_; }

 private:
  static std::vector<std::string> command(const NodeFiles& files, const Place& place,
                                          const NodeOptions& options) {
    std::vector<std::string> out = {test_program(VYR_TEST_NODE),
                                    "--home",
                                    files.home.path().string(),
                                    "--socket",
                                    files.socket,
                                    "--listen",
                                    place.host + ":0",
                                    "--lookup-dir",
                                    files.lookup.path().string(),
                                    "--journal",
                                    (files.home.path() / "effects.log").string()};
    if (options.idle) {
      out.insert(out.end(), {"--idle-timeout-ms", std::to_string(options.idle->count())});
    }
    if (options.op_bound) {
      out.insert(out.end(), {"--op-bound-ms", std::to_string(options.op_bound->count())});
    }
    return out;
  }

  NodeFiles& files_;
  ChildProc proc_;
  Json status_;
};

// One vyr-test-seed-holder giving away `subnet` of its home, accepting `code`, publishing
// its endpoints in `lookup` (a folder of its own when none is given).
class Holder {
 public:
  Holder(const std::filesystem::path& home, const Place& place, const std::string& subnet,
         const std::string& code, std::optional<std::filesystem::path> lookup = std::nullopt)
      : lookup_path_(lookup.value_or(own_lookup_.path())),
        proc_(place, {test_program(VYR_TEST_SEED_HOLDER), "--home", home.string(), "--subnet",
                      subnet, "--code", code, "--listen", place.host + ":0", "--lookup-dir",
                      lookup_path_.string(), "--stderr", (logs_.path() / "stderr").string()}) {
    const std::string& line = proc_.ready_line();
    if (!line.starts_with("ready ")) {
      throw std::runtime_error("vyr-test-seed-holder did not get ready: '" + line + "'");
    }
    addr_ = Json::parse(line.substr(6));
  }
  const Json& addr() const { return addr_; }
  std::string id() const { return addr_["id"].get<std::string>(); }
  ChildProc& proc() { return proc_; }
  const std::filesystem::path& lookup_dir() const { return lookup_path_; }
  // Everything the holder wrote so far: its ready line and its standard error.
  std::string written() const {
    std::ifstream err(logs_.path() / "stderr");
    return proc_.ready_line() + "\n" + std::string(std::istreambuf_iterator<char>(err), {});
  }

 private:
  ScratchDir own_lookup_;
  ScratchDir logs_;
  std::filesystem::path lookup_path_;
  ChildProc proc_;
  Json addr_;
};

// ---- where the processes run -----------------------------------------------------------

enum class Link { Loopback, Veth };

inline std::string link_name(const ::testing::TestParamInfo<Link>& info) {
  return info.param == Link::Loopback ? "OnLoopback" : "AcrossNamespaces";
}

#if defined(_WIN32)

// Windows has no network namespaces: its cases run on the loopback only.
inline auto links() {
  return ::testing::Values(Link::Loopback);
}

class OverLink : public ::testing::TestWithParam<Link> {
 protected:
  Place place(int) const { return Place{}; }
};

#else

inline auto links() {
  return ::testing::Values(Link::Loopback, Link::Veth);
}

// Places side 0 and side 1 on the chosen link; the namespaces are made only for the veth.
class OverLink : public ::testing::TestWithParam<Link> {
 protected:
  void SetUp() override {
    if (GetParam() == Link::Loopback) return;
    if (auto why = namespaces_unavailable()) GTEST_SKIP() << *why;
    namespaces_.emplace();
    ASSERT_FALSE(namespaces_->error()) << *namespaces_->error();
  }
  Place place(int side) const {
    if (!namespaces_) return Place{};
    return Place{namespaces_->name(side), Namespaces::kAddrs[side]};
  }

  // Declared first: the namespaces go after every process of the test.
  std::optional<Namespaces> namespaces_;
};

#endif

// A payload with every byte value, long enough to span several frames and reads.
inline std::string payload(std::size_t size, unsigned salt) {
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>((i * 7 + salt) & 0xff);
  return out;
}

// ---- the broker protocol, as the tests speak it ------------------------------------------

inline std::string error_of(TestClient& c) {
  return c.wait_for("error")["payload"]["message"].get<std::string>();
}

inline Json dial(TestClient& c, const Json& addr, std::optional<std::uint64_t> op_id = {}) {
  Json req{{"addr", addr}};
  if (op_id) req["op_id"] = *op_id;
  c.send("net-dial", req);
  return c.wait_for("net-dialed")["payload"];
}

inline Json streams(TestClient& c) {
  c.send("net-streams");
  return c.wait_for("net-streams-reply")["payload"]["streams"];
}

inline Json status(TestClient& c) {
  c.send("net-status");
  return c.wait_for("net-status-reply")["payload"];
}

inline void send_bytes(TestClient& c, std::uint64_t stream, const std::string& bytes,
                       bool finish = false) {
  c.send("net-stream-send",
         Json{{"stream_id", stream}, {"data_b64", b64(bytes)}, {"finish", finish}});
}

// The next presence event of a subscribed client.
inline Json presence(TestClient& c) {
  return c.wait_for("net-presence-event")["payload"];
}

// The stream the peer opened on `c`'s node, once the node lists one.
inline Json peer_stream(TestClient& c) {
  const auto deadline = std::chrono::steady_clock::now() + broker::testing::kWait;
  while (std::chrono::steady_clock::now() < deadline) {
    for (const Json& s : streams(c)) {
      if (s["initiated_locally"] == false) return s;
    }
  }
  throw std::runtime_error("the peer's stream never appeared");
}

// Asks for the stream's data from seq 0 on; the log keeps only recent chunks, so a
// subscriber that must see everything subscribes before the bulk is sent, and knows its
// subscription holds once the first data event has come (nothing answers the request).
inline void subscribe_stream(TestClient& c, std::uint64_t stream) {
  c.send("net-stream-subscribe", Json{{"stream_id", stream}, {"from_seq", 0}});
}

// The bytes of a stream event, which must be data of `stream` with seq `expect`.
inline std::string data_of(const Json& e, std::uint64_t stream, std::uint64_t expect) {
  if (e["kind"] != "net-stream-data") throw std::runtime_error("unexpected " + e["kind"].dump());
  if (e["payload"]["stream_id"] != stream || e["payload"]["seq"] != expect) {
    throw std::runtime_error("stream " + e["payload"]["stream_id"].dump() + " seq " +
                             e["payload"]["seq"].dump() + " where seq " + std::to_string(expect) +
                             " was due");
  }
  return TestClient::decode_b64(e["payload"]["data_b64"].get<std::string>());
}

// Reads a subscribed stream's data to its end, checking the seqs run on from `from_seq`
// without a gap.
inline std::string read_stream(TestClient& c, std::uint64_t stream, std::uint64_t from_seq = 0) {
  std::string text;
  for (std::uint64_t expect = from_seq;; ++expect) {
    Json e = c.next().value();
    if (e["kind"] == "net-stream-eof") return text;
    text += data_of(e, stream, expect);
  }
}

}  // namespace vyr::e2e::testing
