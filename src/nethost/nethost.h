// The network host: the broker's network side behind `broker::NetHost`.
//
// It owns a run time, an endpoint bound with the host's persistent key, the tables of
// connections and streams, one log per stream and the presence log. Broker connection
// threads call the operations; the waiting ones (dial, stream open, send, pair join) are
// driven to completion by the calling thread on the run time while the workers run the
// network and the tasks the operations start (per connection a stream acceptor and a close
// watcher, per stream a reader).
//
// Bounds: a dial, a stream open on a peer connection and every send run under the host's
// time bound, which cancels the work for real. A dial abandoned by its bound registers
// nothing: its last step checks the cancellation on the strand the bound decides on.
//
// Lock order (each lock is taken alone unless listed here): `loopback_conn` then `conns`;
// a stream log then its subscriber's `ConnSink`; `presence` then a `ConnSink`. `conns`,
// `streams` and `presence` are never held together and never across a wait; listings copy
// the stream table and then read each log's published progress without its lock, so a
// subscriber stuck in a write delays nobody else.
//
// Memory a peer can make the host keep: per connection at most `max_peer_streams` streams
// it opened (later ones are refused), each log at most `stream_log_capacity` chunks of at
// most `kReadChunkBytes`.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "base/async_mutex.h"
#include "base/breakable_lock.h"
#include "base/pipe.h"
#include "base/runtime.h"
#include "broker/net_api.h"
#include "net/endpoint.h"
#include "net/lookup.h"
#include "net/sync.h"
#include "nethost/logs.h"
#include "store/identity.h"
#include "store/nidet.h"

namespace vyr::nethost {

// The most a stream reader takes in one read, and so the largest chunk of a log.
inline constexpr std::size_t kReadChunkBytes = 65536;
// Chunks every stream log keeps for a late subscriber: with the peer-stream cap below, a
// peer can make the host keep at most 64 * 16 * 64 KiB = 64 MiB, and a stream that carries
// small chunks keeps its recent history.
inline constexpr std::size_t kStreamLogCapacity = 16;
// Streams one peer connection may open over its life; their logs are never removed, so an
// unlimited number would let a peer fill the broker's memory. Matches the QUIC endpoint's
// concurrent-stream limit in order of magnitude; nothing in the system opens more.
inline constexpr std::size_t kMaxPeerStreams = 64;
// Presence events kept for a late subscriber: a client that reconnects within a few
// hundred connection changes misses none.
inline constexpr std::size_t kPresenceCapacity = 1024;
// How long a dial, a stream open or a send may wait on a peer: longer than a handshake and
// the seed-proof exchange take on a slow path, short enough that a client is told soon.
inline constexpr std::chrono::milliseconds kDefaultQuicOpBound{10000};

// "10s", "1.5s", "250ms", "0ns".
std::string short_duration(std::chrono::milliseconds duration);
// The text of a bounded operation that ran out of time.
std::string bound_exceeded_text(std::chrono::milliseconds bound);

inline constexpr std::string_view kSeedProofFailed =
    "seed-proof failed: peer is not a subnet member";

using SendHalf = std::variant<std::unique_ptr<net::SendStream>, PipeWriter>;
using RecvHalf = std::variant<std::unique_ptr<net::RecvStream>, PipeReader>;

struct ConnEntry {
  std::string remote_id_hex;
  net::ConnectionPtr connection;  // null for the loopback connection
  net::SubnetSet verified_subnets;
};

struct StreamEntry {
  StreamEntry(std::string hex, std::shared_ptr<SharedStreamLog> l, std::uint64_t conn,
              SendHalf half, bool initiated)
      : remote_id_hex(std::move(hex)),
        log(std::move(l)),
        conn_id(conn),
        send(std::move(half)),
        initiated_locally(initiated) {}

  const std::string remote_id_hex;
  const std::shared_ptr<SharedStreamLog> log;
  const std::uint64_t conn_id;
  AsyncMutex send_lock;  // guards `send`, held across a whole send and its finish
  SendHalf send;
  const bool initiated_locally;
};

using ConnTable = std::map<std::uint64_t, ConnEntry>;
using StreamTable = std::map<std::uint64_t, std::shared_ptr<StreamEntry>>;

// The tables and the presence log, shared with the host's tasks.
struct NetShared {
  NetShared(asio::any_io_executor exec, std::size_t log_capacity, std::size_t presence_capacity,
            std::size_t peer_streams)
      : executor(std::move(exec)),
        stream_log_capacity(log_capacity),
        max_peer_streams(peer_streams),
        presence(PresenceLog(0, presence_capacity)) {}

  asio::any_io_executor executor;  // where the tasks run
  BreakableLock<ConnTable> conns;
  std::atomic<std::uint64_t> next_conn_id{0};
  BreakableLock<StreamTable> streams;
  std::atomic<std::uint64_t> next_stream_id{0};
  const std::size_t stream_log_capacity;
  const std::size_t max_peer_streams;
  BreakableLock<PresenceLog> presence;
  // The bound of the waiting operations; here rather than on the host so the accept loop
  // reads the current value too.
  std::atomic<std::uint64_t> quic_op_bound_ms{0};
};

// Binds the host's endpoint with its key; the QUIC endpoint in the daemon, the in-memory one
// in tests.
using EndpointBinder = std::function<net::EndpointResult<net::EndpointPtr>(
    asio::any_io_executor executor, const store::SigningKey& key, net::EndpointOptions options)>;

struct NetHostConfig {
  store::Path home;                         // the key and the stores live under identity/
  std::string bind_addr = "127.0.0.1:0";    // the endpoint's one local address
  std::shared_ptr<net::AddrLookup> lookup;  // may be null
  std::chrono::milliseconds quic_op_bound = kDefaultQuicOpBound;
  std::chrono::milliseconds handshake_bound = net::kDefaultHandshakeBound;
  std::size_t stream_log_capacity = kStreamLogCapacity;
  std::size_t presence_capacity = kPresenceCapacity;
  std::size_t max_peer_streams = kMaxPeerStreams;
  std::size_t worker_threads = kDefaultWorkerThreads;
  // Prove membership with the home's subnet file and sync the roster file (the default);
  // off, the two fields below are used as they are (tests).
  bool membership_from_store = true;
  std::optional<net::MembershipProvider> membership;
  std::optional<net::MeshSyncHooks> hooks;
};

// How a pairing join is run; until the pairing host is wired in, a host has none and a
// join fails with class Other.
using PairJoinDriver = std::function<std::expected<std::string, broker::PairJoinFailure>(
    Runtime& runtime, net::EndpointPtr endpoint, const std::string& subnet, const std::string& code,
    std::optional<net::EndpointAddr> responder)>;

class NetHost final : public broker::NetHost {
 public:
  // Loads (or makes) the key, starts the run time, binds the endpoint and starts accepting
  // mesh connections.
  static Result<std::shared_ptr<NetHost>> create(NetHostConfig config, EndpointBinder bind);
  ~NetHost() override;

  std::expected<broker::EndpointAddr, std::string> decode_addr(const Json& value) const override;
  std::string node_id_hex() const override;
  Json local_addr() const override;
  std::uint64_t conn_count() const override;

  Result<broker::DialedConn> dial(const broker::EndpointAddr& addr) override;
  Result<std::uint64_t> open_stream(std::uint64_t conn_id) override;
  Status send(std::uint64_t stream_id, std::span<const std::byte> bytes, bool finish) override;
  std::expected<std::string, broker::PairJoinFailure> pair_join(
      const std::string& subnet, const std::string& code,
      const std::optional<broker::EndpointAddr>& responder) override;

  broker::DialedConn dial_loopback() override;
  void record_dial_op(std::uint64_t op_id, std::uint64_t conn_id) override;
  std::optional<std::uint64_t> dialed_conn_for_op(std::uint64_t op_id) const override;
  void record_stream_open_op(std::uint64_t op_id, std::uint64_t stream_id) override;
  std::optional<std::uint64_t> opened_stream_for_op(std::uint64_t op_id) const override;
  std::optional<std::string> remote_id_hex_of(std::uint64_t conn_id) const override;
  Json remote_addr_of(std::uint64_t conn_id) const override;
  std::vector<proto::NetStreamInfo> list_streams() const override;

  Status subscribe_stream(std::uint64_t stream_id, ConnRef conn, std::uint64_t from_seq) override;
  void subscribe_presence(ConnRef conn, std::uint64_t from_seq) override;
  void unsubscribe_stream(std::uint64_t stream_id, const ConnSink& conn) override;
  void unsubscribe_presence(const ConnSink& conn) override;

  std::chrono::milliseconds quic_op_bound() const;
  void set_quic_op_bound(std::chrono::milliseconds bound);
  void set_pair_join_driver(PairJoinDriver driver);
  const net::EndpointPtr& endpoint() const { return endpoint_; }
  const std::shared_ptr<NetShared>& shared() const { return shared_; }

  // Registration, also used by the host's tasks.
  static broker::DialedConn register_connection(const std::shared_ptr<NetShared>& shared,
                                                net::ConnectionPtr connection,
                                                net::SubnetSet verified);
  static std::uint64_t register_stream(const std::shared_ptr<NetShared>& shared,
                                       std::uint64_t conn_id, std::string remote_id_hex,
                                       SendHalf send, RecvHalf recv, bool initiated_locally);

 private:
  NetHost() = default;

  // Declared first: destroyed last, after the endpoint is closed.
  std::unique_ptr<Runtime> runtime_;
  net::EndpointPtr endpoint_;
  std::shared_ptr<NetShared> shared_;
  mutable std::mutex dial_ops_mutex_;  // guards dial_ops_
  std::map<std::uint64_t, std::uint64_t> dial_ops_;
  mutable std::mutex stream_open_ops_mutex_;  // guards stream_open_ops_
  std::map<std::uint64_t, std::uint64_t> stream_open_ops_;
  std::optional<store::VerifyingKey> own_key_;
  std::shared_ptr<net::MembershipProvider> membership_;
  mutable std::mutex hooks_mutex_;  // guards hooks_
  std::optional<net::MeshSyncHooks> hooks_;
  std::mutex loopback_mutex_;  // guards loopback_conn_; taken before `conns`
  std::optional<std::uint64_t> loopback_conn_;
  std::mutex pair_join_mutex_;  // guards pair_join_driver_
  PairJoinDriver pair_join_driver_;
};

}  // namespace vyr::nethost
