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
// A journalled send (one with an op id) is done only when the peer has acknowledged its
// bytes and its end: a broker killed right after its reply loses nothing the client was told
// was sent. A journalled send its bound cut off leaves a note of how many of its bytes
// reached the stream, and its retry sends only the rest; the newest notes are kept, and a
// retry of an op whose note was dropped sends every byte, as a first try does.
//
// Lock order (each lock is taken alone unless listed here): `loopback_conn` then `conns`;
// a stream log then its subscriber's `ConnSink`; `presence` then a `ConnSink`. `conns`,
// `streams`, `ended` and `presence` are never held together and never across a wait;
// listings copy the stream table and then read each log's published progress without its
// lock, so a subscriber stuck in a write delays nobody else.
//
// Memory: a live stream keeps at most `stream_log_capacity` chunks of at most
// `kReadChunkBytes`, and a peer has at most the endpoint's stream credit of streams open per
// connection (a stream is never accepted and then dropped). A stream has ended once its
// receiving direction has and its sending direction is finished or its connection gone;
// ended streams share one budget of retained chunks (the oldest ended give theirs up first)
// and past a count the oldest leave the table, so the host's memory does not follow the
// number of streams it ever carried.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <deque>
#include <cstdint>
#include <functional>
#include <list>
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
#include "nethost/pairjoin.h"
#include "store/identity.h"
#include "store/nidet.h"

namespace vyr::nethost {

// The most a stream reader takes in one read, and so the largest chunk of a log.
inline constexpr std::size_t kReadChunkBytes = 65536;
// Chunks every stream log keeps for a late subscriber: a stream that carries small chunks
// keeps its recent history, one that carries large ones at most 16 * 64 KiB = 1 MiB.
//
// What live streams may hold: stream credit is the only per-connection limit, so a peer may
// keep the endpoint's 128 streams open on each of its connections (`net::QuicTuning`'s
// `max_streams`), and a host may hold 128 * 16 * 64 KiB = 128 MiB per connection for
// streams that have not ended: 2 GiB for one peer at its share of 16 connections, 32 GiB for
// an endpoint at its 256. A stream the peer has finished but the local side never finishes
// has not ended: it keeps its chunks, and its credit stays used, until a client finishes its
// side ("net-stream-send" with `finish`) or the connection goes. (Streams our own clients
// open add as many again as the peer's credit allows, at those clients' choice.)
inline constexpr std::size_t kStreamLogCapacity = 16;
// Bytes of retained chunks all ended streams keep together: a client that subscribes late
// to a stream that ended a little while ago still reads what it carried, and a host that
// carried thousands of streams holds no more than this of them.
inline constexpr std::size_t kEndedChunkBudget = 16u << 20;
// Ended streams kept in the table (listed, subscribable, their end replayed); past this the
// oldest leave it. Without chunks one costs a few hundred bytes.
inline constexpr std::size_t kMaxEndedStreams = 1024;
// Failed journalled sends whose progress the host remembers for their retries; past this
// the oldest are forgotten, and a retry of a forgotten one sends all its bytes again. A
// client retries within moments of a failure; only ops whose client gave up pile up.
inline constexpr std::size_t kMaxUnfinishedSends = 4096;
// How long a stream open waits for the peer's stream credit: credit comes back within a
// round trip of a stream's end, so waiting longer only means the peer has as many streams
// open on the connection as it allows.
inline constexpr std::chrono::milliseconds kStreamCreditWait{1000};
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
inline constexpr std::string_view kNoStreamCredit =
    "no stream credit: the peer allows no more open streams on this connection until some of "
    "them end";

// A host stream's two sides: a peer connection's QUIC stream, or one end of the loopback
// connection's in-process pipe, which needs no endpoint.
using StreamSender = std::variant<std::unique_ptr<net::SendStream>, PipeWriter>;
using StreamReceiver = std::variant<std::unique_ptr<net::RecvStream>, PipeReader>;

// Whether a connection has closed, kept by its streams after it left the table.
struct ConnLife {
  std::atomic<bool> closed{false};
};

struct ConnEntry {
  std::string remote_id_hex;
  net::ConnectionPtr connection;  // null for the loopback connection
  net::SubnetSet verified_subnets;
  std::shared_ptr<ConnLife> life;  // null for the loopback connection, which never closes
};

struct StreamEntry {
  StreamEntry(std::string hex, std::shared_ptr<SharedStreamLog> l, std::uint64_t conn,
              std::shared_ptr<const ConnLife> life, StreamSender half, bool initiated)
      : remote_id_hex(std::move(hex)),
        log(std::move(l)),
        conn_id(conn),
        conn_life(std::move(life)),
        send(std::move(half)),
        initiated_locally(initiated) {}

  // Receiving is over and sending too (finished, or the connection is gone).
  bool has_ended() const;

  const std::string remote_id_hex;
  const std::shared_ptr<SharedStreamLog> log;
  const std::uint64_t conn_id;
  const std::shared_ptr<const ConnLife> conn_life;  // null: never closes (loopback)
  AsyncMutex send_lock;  // guards `send`, held across a whole send and its finish
  StreamSender send;
  const bool initiated_locally;
  std::atomic<bool> send_finished{false};
  std::atomic<bool> counted_ended{false};  // entered in `NetShared::ended`, once
};

using ConnTable = std::map<std::uint64_t, ConnEntry>;
using StreamTable = std::map<std::uint64_t, std::shared_ptr<StreamEntry>>;

// The streams that have ended, oldest first, with the bytes their logs still keep. Those
// that gave their chunks up are the oldest: the ones from `first_keeping` on keep theirs.
struct EndedStreams {
  struct Ended {
    std::uint64_t stream_id = 0;
    std::shared_ptr<SharedStreamLog> log;
    std::size_t kept_bytes = 0;
  };
  std::deque<Ended> order;
  std::size_t first_keeping = 0;
  std::size_t kept_bytes = 0;  // of every entry of `order`
};

// Journalled sends that did not complete: how many of their bytes reached which stream,
// for their retries. At most `capacity` are kept; a newer failure pushes the oldest out.
class UnfinishedSends {
 public:
  struct Progress {
    std::uint64_t stream_id = 0;
    std::uint64_t reached = 0;
  };

  explicit UnfinishedSends(std::size_t capacity) : capacity_(capacity) {}
  std::optional<Progress> find(std::uint64_t op_id) const;
  // Records the op's progress as the newest.
  void note(std::uint64_t op_id, Progress progress);
  void forget(std::uint64_t op_id);

 private:
  using Order = std::list<std::uint64_t>;  // op ids, oldest first
  struct Entry {
    Progress progress;
    Order::iterator place;
  };
  std::size_t capacity_;
  Order order_;
  std::map<std::uint64_t, Entry> by_op_;
};

// The tables and the presence log, shared with the host's tasks.
struct NetShared {
  NetShared(asio::any_io_executor exec, std::size_t log_capacity, std::size_t presence_capacity,
            std::size_t ended_budget, std::size_t ended_count)
      : executor(std::move(exec)),
        stream_log_capacity(log_capacity),
        ended_chunk_budget(ended_budget),
        max_ended_streams(ended_count),
        presence(PresenceLog(0, presence_capacity)) {}

  asio::any_io_executor executor;  // where the tasks run
  BreakableLock<ConnTable> conns;
  std::atomic<std::uint64_t> next_conn_id{0};
  BreakableLock<StreamTable> streams;
  std::atomic<std::uint64_t> next_stream_id{0};
  const std::size_t stream_log_capacity;
  const std::size_t ended_chunk_budget;
  const std::size_t max_ended_streams;
  BreakableLock<EndedStreams> ended;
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
  std::size_t ended_chunk_budget = kEndedChunkBudget;
  std::size_t max_ended_streams = kMaxEndedStreams;
  std::size_t max_unfinished_sends = kMaxUnfinishedSends;
  std::size_t worker_threads = kDefaultWorkerThreads;
  // Prove membership with the home's subnet file and sync the roster file (the default);
  // off, the two fields below are used as they are (tests).
  bool membership_from_store = true;
  std::optional<net::MembershipProvider> membership;
  std::optional<net::MeshSyncHooks> hooks;
};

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
  Status send(std::uint64_t stream_id, std::span<const std::byte> bytes, bool finish,
              std::optional<std::uint64_t> op_id) override;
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
  const net::EndpointPtr& endpoint() const { return endpoint_; }
  const std::shared_ptr<NetShared>& shared() const { return shared_; }

  // Registration, also used by the host's tasks.
  static broker::DialedConn register_connection(const std::shared_ptr<NetShared>& shared,
                                                net::ConnectionPtr connection,
                                                net::SubnetSet verified);
  static std::uint64_t register_stream(const std::shared_ptr<NetShared>& shared,
                                       std::uint64_t conn_id, std::string remote_id_hex,
                                       std::shared_ptr<const ConnLife> conn_life,
                                       StreamSender send, StreamReceiver recv, bool initiated_locally);
  // Counts the stream among the ended ones once it has ended, and keeps the ended within
  // their budgets. Called wherever a stream may have just ended.
  static void note_if_ended(const std::shared_ptr<NetShared>& shared, std::uint64_t stream_id,
                            const std::shared_ptr<StreamEntry>& entry);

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
  // Set once in `create`, before the host is shared, and never again: read without a lock.
  PairJoinDriver pair_join_driver_;
  std::mutex unfinished_sends_mutex_;                      // guards unfinished_sends_
  UnfinishedSends unfinished_sends_{kMaxUnfinishedSends};  // sized in `create`
};

}  // namespace vyr::nethost
