// The QUIC endpoint over ngtcp2 and GnuTLS.
//
// Ownership and ordering rules, in one place:
// - Everything below an endpoint runs on the endpoint's strand: the socket, the table of
//   connection ids, every ngtcp2 connection and every stream. Public operations co_spawn
//   their work onto the strand. The exceptions are a stream's bytes: a read that finds
//   bytes waiting, or a write that finds room in the send buffer, moves them under the
//   stream's own lock and returns without the hop (the strand is asked only for a batch
//   of flow credit or a flush); and the small snapshot a connection keeps for the
//   accessors that do not wait.
// - ngtcp2 is never called from inside one of its own callbacks. Callbacks only change our
//   own tables and wake waiters; what must be answered with a library call (credit for data
//   we drop, a new stream's registration) is done after the library call returns.
// - A connection's flush is one uninterrupted run of writev calls (the library's "more"
//   contract), so it never awaits; datagrams it makes go into the endpoint's send batch.
// - Bytes given to the library stay in the stream's chunk list until the peer acknowledges
//   them or the stream closes: the library keeps pointers into them, it does not copy.
// - The endpoint core lives while its receive loop runs or a handle holds it; shutdown
//   ends the loop. The endpoint owns its connections through its tables; a connection
//   points back at its endpoint without owning it, and only until its teardown, which
//   takes it out of the tables and frees the library state at once. An endpoint tears
//   down whatever connections it still has when it goes, also when the run time stops
//   before a shutdown could run, so no cycle of owners outlives the run time.
#include "net/quic_endpoint.h"

#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <unordered_map>
#include <variant>

#include <sodium.h>

#include <fmt/format.h>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "base/runtime.h"
#include "base/wait_list.h"  // throw_if_cancelled
#include "net/quic_testing.h"
#include "net/quic_tls.h"
#include "platform/udp_socket.h"

namespace vyr::net {

namespace quic_detail {

namespace {

using Strand = asio::strand<asio::any_io_executor>;
using Clock = std::chrono::steady_clock;
constexpr auto kAsTuple = asio::experimental::as_tuple(asio::use_awaitable);

// What the endpoint core reads of its settings.
struct QuicSettings : QuicTuning {
  std::vector<std::string> protocols;
  std::chrono::milliseconds handshake_bound = kDefaultHandshakeBound;
};

// Every connection id this endpoint issues has this length: short-header packets carry no
// id length, so routing needs one fixed length.
constexpr std::size_t kCidLen = 16;
// Datagrams start at the 1200 bytes every QUIC path carries; path MTU discovery raises them
// up to this, a 1500-byte Ethernet frame less IPv6 and UDP headers. Each packet costs its
// own encryption, header protection and library pass at both ends, so fuller packets are
// the cheapest way to move more bytes per unit of work; probes a path cannot carry are
// simply lost.
constexpr std::size_t kMaxPacket = 1452;
// Room per received datagram; the transport parameter tells peers not to send more.
constexpr std::size_t kRecvSlot = 2048;
// Datagrams moved per system call each way.
constexpr std::size_t kBatch = 64;
// Receive slots per system call where a slot may hold a coalesced run: each is as large as
// a run can be, so fewer of them keep the receive buffer's size in bounds.
constexpr std::size_t kCoalescedBatch = 16;
// Receive batches handled before the strand is offered to other work.
constexpr int kRecvRoundsPerTurn = 16;
// The system socket buffers: large enough that a burst of a full congestion window on a
// fast path is not dropped by our own host.
constexpr int kSocketBuffer = 4 << 20;
// A stream's bytes are copied in pieces of at most this size, so acknowledged memory is
// given back in steps rather than only when a whole large write is acknowledged.
constexpr std::size_t kChunk = 64 << 10;
// Credit for bytes read is handed back once this share of a window has been read (or when
// the reader runs dry): the peer never stalls on it, and the strand is not asked for it on
// every read.
constexpr std::uint64_t kCreditBatches = 4;
// The application code an acceptor refuses a handshaken connection with, and the reasons:
// nobody takes its connections, or the dialer already holds as many as one peer may.
constexpr std::uint64_t kBusyCode = 1;
constexpr std::string_view kBusyReason = "busy";
constexpr std::string_view kPeerFullReason = "too many connections from this peer";
// A closing or draining connection lingers this many probe timeouts (RFC 9000, 10.2).
constexpr int kClosingPtos = 3;

ngtcp2_tstamp now_ts() {
  return static_cast<ngtcp2_tstamp>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
          .count());
}

Clock::time_point to_time_point(ngtcp2_tstamp ts) {
  return Clock::time_point(std::chrono::nanoseconds(ts));
}

ngtcp2_duration to_duration(std::chrono::milliseconds ms) {
  return static_cast<ngtcp2_duration>(ms.count()) * NGTCP2_MILLISECONDS;
}

std::string cid_key(const std::uint8_t* data, std::size_t len) {
  return std::string(reinterpret_cast<const char*>(data), len);
}

// The table of connection ids is looked up once per received datagram: by a view of the
// id in the datagram, since our ids are longer than a string holds without allocating.
struct CidHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view key) const { return std::hash<std::string_view>{}(key); }
};

IoError quic_error(std::string message) {
  return IoError::make(ErrorKind::Other, std::move(message));
}

// Wakes every coroutine of the strand waiting on it. Waiters test their condition first
// and wait only when it does not hold; as everything runs on one strand no wake-up falls
// between the test and the wait.
class Signal {
 public:
  explicit Signal(const Strand& strand) : timer_(strand, Clock::time_point::max()) {}
  // Throws operation_aborted when the waiting task was cancelled, as every wait of the
  // run time does.
  Task<void> wait() {
    co_await timer_.async_wait(kAsTuple);
    co_await throw_if_cancelled();
  }
  void notify() { timer_.cancel(); }

 private:
  asio::steady_timer timer_;
};

// One received datagram and the path it came by.
struct Datagram {
  std::span<const std::uint8_t> bytes;
  const platform::SockAddr& peer;
  const platform::SockAddr& local;
};

// How a connection ended, in this layer's terms.
struct Ending {
  enum class Kind {
    Application,       // closed by an application with `code` and `reason`
    Transport,         // a protocol or TLS error; `code` is the QUIC transport error code
    IdleTimeout,       // nothing heard within the idle timeout
    HandshakeTimeout,  // the handshake did not finish within its bound
    EndpointClosed,    // this endpoint was shut down
  };
  Kind kind = Kind::Application;
  bool by_peer = false;
  std::uint64_t code = 0;
  std::string reason;

  std::string text() const;
  CloseInfo close_info() const;
};

}  // namespace

class EndpointCore;
class ConnCore;

// Received bytes not yet read, in one buffer used as a ring, so a stream costs no
// allocation per packet. It grows to the most bytes held at once, which the stream's
// flow-control window bounds, and keeps that size while the stream lives.
class ByteRing {
 public:
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  void push(std::span<const std::uint8_t> bytes) {
    if (size_ + bytes.size() > buf_.size()) grow(size_ + bytes.size());
    const std::size_t tail = (head_ + size_) % buf_.size();
    const std::size_t first = std::min(bytes.size(), buf_.size() - tail);
    std::memcpy(buf_.data() + tail, bytes.data(), first);
    std::memcpy(buf_.data(), bytes.data() + first, bytes.size() - first);
    size_ += bytes.size();
  }

  // Moves up to `out.size()` bytes out; how many.
  std::size_t pop(std::span<std::uint8_t> out) {
    const std::size_t n = std::min(out.size(), size_);
    if (n == 0) return 0;
    const std::size_t first = std::min(n, buf_.size() - head_);
    std::memcpy(out.data(), buf_.data() + head_, first);
    std::memcpy(out.data() + first, buf_.data(), n - first);
    head_ = (head_ + n) % buf_.size();
    size_ -= n;
    if (size_ == 0) head_ = 0;
    return n;
  }

  void clear() {
    buf_ = std::vector<std::uint8_t>();  // frees it: `= {}` would keep the capacity
    head_ = size_ = 0;
  }

 private:
  // The first size is what a few packets need; doubling keeps the copies few.
  static constexpr std::size_t kFirstSize = 16 << 10;

  void grow(std::size_t need) {
    std::vector<std::uint8_t> next(std::max({need, 2 * buf_.size(), kFirstSize}));
    const std::size_t held = size_;
    pop({next.data(), held});
    buf_ = std::move(next);
    head_ = 0;
    size_ = held;
  }

  std::vector<std::uint8_t> buf_;
  std::size_t head_ = 0;
  std::size_t size_ = 0;
};

class StreamCore {
 public:
  StreamCore(std::shared_ptr<ConnCore> conn, std::int64_t id, const Strand& strand,
             std::uint64_t send_limit, std::uint64_t credit_batch)
      : conn(std::move(conn)),
        id(id),
        send_limit(send_limit),
        credit_batch(credit_batch),
        readable(strand),
        writable(strand),
        acked(strand) {}

  std::shared_ptr<ConnCore> conn;
  const std::int64_t id;
  // Bytes of this stream held here until acknowledged; a writer waits beyond them.
  const std::uint64_t send_limit;
  // Read bytes whose credit a reader on another thread collects before handing it to
  // the strand: one credit update per batch rather than one per read.
  const std::uint64_t credit_batch;
  Signal readable;
  Signal writable;
  Signal acked;  // woken when acknowledgements reach a waiter of `acknowledged`

  // Readers and writers run on other threads: the bytes themselves go in and out under
  // this lock without a hop onto the strand, as long as nothing else about the stream
  // needs deciding. Held only briefly, never across a library call.
  mutable std::mutex mutex;

  // Receiving: the bytes not yet read, in order (guarded by `mutex`).
  ByteRing rx;
  // Bytes read whose stream credit has not gone back yet (guarded by `mutex`).
  std::uint64_t rx_owed = 0;
  std::atomic<bool> credit_posted{false};
  bool rx_fin = false;
  std::optional<std::uint64_t> rx_reset;
  bool rx_stopped = false;  // we told the peer we read no more

  // Sending: chunks from stream offset `tx_base` on; bytes before `tx_sent` are in
  // packets (kept until acknowledged), bytes up to `tx_end` are waiting to go. These
  // four and `tx_open` are guarded by `mutex`.
  std::deque<std::vector<std::uint8_t>> tx;
  std::uint64_t tx_base = 0;
  std::uint64_t tx_sent = 0;
  std::uint64_t tx_end = 0;
  // A writer may add bytes without asking the strand: cleared, for good, as soon as
  // anything would make a write fail (a stop, a reset, a finish, a closed connection).
  bool tx_open = true;
  std::atomic<bool> send_posted{false};
  bool fin_queued = false;
  bool fin_sent = false;
  bool tx_stopped = false;  // the peer asked us to stop sending
  bool reset_local = false;
  bool queued_for_send = false;
  bool closed = false;  // the library is done with the stream
  // Acknowledged: every byte before `tx_acked`, and the end of stream once `fin_acked`.
  // Strand only, as is `ack_awaited` (someone waits on `acked`).
  std::uint64_t tx_acked = 0;
  bool fin_acked = false;
  bool ack_awaited = false;

  bool tx_idle() const {
    std::lock_guard lock(mutex);
    return tx_sent == tx_end && (!fin_queued || fin_sent);
  }

  void close_fast_writes() {
    std::lock_guard lock(mutex);
    tx_open = false;
  }

  // Copies as much of `rest` as the send buffer has room for, dropping it from `rest`;
  // whether any was taken. `checked` says the strand has checked the stream is writable;
  // without it only a stream still open to writers takes bytes.
  bool append(std::span<const std::uint8_t>& rest, bool checked) {
    std::lock_guard lock(mutex);
    if (!checked && !tx_open) return false;
    const std::uint64_t limit = std::max<std::uint64_t>(send_limit, kChunk);
    bool queued = false;
    while (!rest.empty() && tx_end - tx_base < limit) {
      const std::uint64_t room = limit - (tx_end - tx_base);
      const auto n = static_cast<std::size_t>(std::min<std::uint64_t>({room, rest.size(), kChunk}));
      tx.emplace_back(rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(n));
      tx_end += n;
      rest = rest.subspan(n);
      queued = true;
    }
    return queued;
  }

  // The waiting bytes as library vectors, at most `max` of them, and whether they run to
  // the end of what was written. The chunks stay where they are while the lock is
  // released: only the strand frees them.
  std::pair<std::size_t, bool> unsent_vecs(ngtcp2_vec* out, std::size_t max) const {
    std::lock_guard lock(mutex);
    std::size_t n = 0;
    std::uint64_t offset = tx_base;
    std::uint64_t covered = tx_sent;
    for (const auto& chunk : tx) {
      const std::uint64_t end = offset + chunk.size();
      if (end > tx_sent && n < max) {
        const std::size_t skip = static_cast<std::size_t>(tx_sent > offset ? tx_sent - offset : 0);
        out[n++] = {const_cast<std::uint8_t*>(chunk.data()) + skip, chunk.size() - skip};
        covered += chunk.size() - skip;
      }
      offset = end;
    }
    return {n, covered == tx_end};
  }

  // Counts `n` more bytes as sent; whether everything written has gone now.
  bool account_sent(std::uint64_t n) {
    std::lock_guard lock(mutex);
    tx_sent += n;
    return tx_sent == tx_end;
  }

  // The peer acknowledged `len` more bytes from `offset`, the bytes before it being
  // acknowledged already. Frees the chunks acknowledged; whether any was freed.
  //
  // The library tells of an acknowledged end of stream only by a call for the frame that
  // carried it: one with no new bytes, or one that completes the bytes. A call that completes
  // them after the end went out counts as the end's too; at worst the end is taken as
  // delivered one acknowledgement early, and a peer that loses the connection then reads an
  // end all the same.
  bool on_acked(std::uint64_t offset, std::uint64_t len) {
    std::lock_guard lock(mutex);
    const std::uint64_t acked_end = offset + len;
    bool freed = false;
    while (!tx.empty() && tx_base + tx.front().size() <= acked_end) {
      tx_base += tx.front().size();
      tx.pop_front();
      freed = true;
    }
    tx_acked = std::max(tx_acked, acked_end);
    if (fin_sent && (len == 0 || acked_end == tx_end)) fin_acked = true;
    return freed;
  }

  // Whether the peer has acknowledged everything written, and the end once finished.
  bool all_acked() const {
    std::lock_guard lock(mutex);
    return tx_acked >= tx_end && (!fin_queued || fin_acked);
  }

  std::uint64_t bytes_taken() const {
    std::lock_guard lock(mutex);
    return tx_end;
  }

  // Strand only: wakes a waiter of `acknowledged`, if any.
  void wake_ack_waiter() {
    if (!ack_awaited) return;
    ack_awaited = false;
    acked.notify();
  }

  void drop_send_buffers() {
    std::lock_guard lock(mutex);
    tx_open = false;
    tx.clear();
    tx_base = tx_sent = tx_end;
  }
};

struct AcceptQueue {
  explicit AcceptQueue(const Strand& strand) : ready(strand) {}
  std::deque<std::shared_ptr<ConnCore>> conns;
  Signal ready;
};

// One batch of datagrams waiting to go out, with their bytes.
struct SendBatch {
  std::vector<std::uint8_t> storage = std::vector<std::uint8_t>(kBatch * kMaxPacket);
  std::array<platform::SendSlot, kBatch> slots{};
  std::size_t count = 0;  // slots filled
  std::size_t front = 0;  // slots already sent
};

class EndpointCore : public std::enable_shared_from_this<EndpointCore> {
 public:
  EndpointCore(const asio::any_io_executor& ex, platform::UdpSocket sock, TlsIdentity ident,
               QuicSettings opts)
      : strand(asio::make_strand(ex)),
        socket(std::move(sock)),
        waiter(strand, socket.fd()),
        identity(std::move(ident)),
        options(std::move(opts)) {
    random_bytes(reset_secret);
    for (const std::string& p : options.protocols)
      accept_queues.emplace(p, std::make_unique<AcceptQueue>(strand));
  }
  ~EndpointCore() {
    // Reached without a shutdown when the run time stops first: the connections still
    // here must not keep their pointer to this endpoint, nor their streams keep them.
    teardown_all();
    // The socket owns the descriptor; the readiness waiter only borrows it.
    asio::error_code ignored;
    waiter.cancel(ignored);
    (void)waiter.release();
  }

  Strand strand;
  platform::UdpSocket socket;
  asio::posix::stream_descriptor waiter;
  TlsIdentity identity;
  QuicSettings options;
  std::array<std::uint8_t, 32> reset_secret{};
  std::unordered_map<std::string, std::shared_ptr<ConnCore>, CidHash, std::equal_to<>> by_cid;
  std::vector<std::shared_ptr<ConnCore>> conns;
  std::map<std::string, std::unique_ptr<AcceptQueue>, std::less<>> accept_queues;
  SendBatch batch;
  bool send_blocked = false;
  bool closed = false;

  void start() { spawn_detached(strand, receive_loop(shared_from_this()), "QUIC receive loop"); }

  // A buffer for the next datagram, or none while the socket cannot take more.
  std::uint8_t* next_packet_buffer() {
    if (send_blocked) return nullptr;
    if (batch.count == kBatch && !send_pending()) return nullptr;
    return batch.storage.data() + batch.count * kMaxPacket;
  }
  void commit_packet(std::size_t len, const ngtcp2_path& path) {
    platform::SendSlot& slot = batch.slots[batch.count];
    slot.bytes = {batch.storage.data() + batch.count * kMaxPacket, len};
    slot.peer = to_sock_addr(path.remote);
    slot.local = to_sock_addr(path.local);
    ++batch.count;
  }
  void send_copy(std::span<const std::uint8_t> bytes, const ngtcp2_path& path) {
    std::uint8_t* buf = next_packet_buffer();
    if (buf == nullptr || bytes.size() > kMaxPacket) return;  // lost like any datagram
    std::memcpy(buf, bytes.data(), bytes.size());
    commit_packet(bytes.size(), path);
  }

  // Sends what the batch holds; false when the socket is full (the rest waits for it).
  bool send_pending();
  void flush_all();
  using Touched = std::vector<std::shared_ptr<ConnCore>>;
  // Each datagram of a received slot; the connections they reached are added to `touched`.
  void handle_slot(const platform::RecvSlot& slot, Touched& touched);
  void handle_datagram(const Datagram& d, Touched& touched);
  void accept_new(const Datagram& d, Touched& touched);
  // Flushes every connection the last datagrams reached and sends what they wrote.
  void flush_touched(Touched& touched);
  void shutdown_now();
  void teardown_all();
  void forget(ConnCore* conn);

  static platform::SockAddr to_sock_addr(const ngtcp2_addr& a) {
    platform::SockAddr out;
    out.len = std::min<socklen_t>(a.addrlen, sizeof out.storage);
    std::memcpy(&out.storage, a.addr, out.len);
    return out;
  }

 private:
  static asio::awaitable<void> receive_loop(std::shared_ptr<EndpointCore> self);
  void wait_writable();
};

class ConnCore : public std::enable_shared_from_this<ConnCore> {
 public:
  enum class State { Handshaking, Open, Closing, Draining, Gone };

  ConnCore(EndpointCore& endpoint, bool server)
      : ep(&endpoint),
        strand(endpoint.strand),
        server(server),
        state_changed(strand),
        streams_changed(strand),
        timer(strand),
        handshake_timer(strand),
        send_limit(endpoint.options.send_buffer),
        stream_credit_batch(endpoint.options.stream_window / kCreditBatches),
        conn_credit_batch(endpoint.options.connection_window / kCreditBatches) {}
  ~ConnCore() { free_library_state(); }

  // The endpoint owns its connections, never the other way round: this is set until the
  // connection is torn down, and the endpoint tears down every connection it still has
  // before it goes.
  EndpointCore* ep;
  const Strand strand;
  const bool server;
  ngtcp2_conn* conn = nullptr;
  TlsPeer peer;
  TlsSession tls;
  std::string protocol;
  store::KeyBytes remote_id{};
  ngtcp2_path_storage ps{};
  std::vector<std::string> cids;

  State state = State::Handshaking;
  std::optional<Ending> close_info;
  Signal state_changed;
  Signal streams_changed;

  std::unordered_map<std::int64_t, std::shared_ptr<StreamCore>> streams;
  std::deque<std::shared_ptr<StreamCore>> incoming;
  std::deque<std::shared_ptr<StreamCore>> sendable;
  std::vector<std::shared_ptr<StreamCore>> blocked;  // out of credit at the last try
  // Credit to give back once the current library call returns, for bytes we dropped.
  std::uint64_t deferred_conn_credit = 0;
  std::uint64_t deferred_stream_slots = 0;
  std::vector<std::pair<std::int64_t, std::uint64_t>> deferred_stream_credit;

  asio::steady_timer timer;
  ngtcp2_tstamp armed_expiry = UINT64_MAX;
  ngtcp2_tstamp linger_until = 0;
  asio::steady_timer handshake_timer;
  std::vector<std::uint8_t> close_packet;
  bool flush_posted = false;
  bool touched = false;
  const std::uint64_t send_limit;
  const std::uint64_t stream_credit_batch;
  const std::uint64_t conn_credit_batch;
  // Bytes read on other threads whose connection credit has not gone back yet.
  std::atomic<std::uint64_t> conn_owed{0};
  // Set by a library callback: close with this reason once the library call returns.
  std::optional<std::string_view> refusal;
  // For the path statistics of the tests and benchmarks.
  std::size_t largest_data_datagram = 0;

  // What the non-waiting accessors read from other threads.
  mutable std::mutex view_mutex;
  std::optional<platform::SockAddr> view_remote;
  std::optional<CloseInfo> view_close;

  Status init_client(const store::KeyBytes& id, const platform::SockAddr& local,
                     const platform::SockAddr& remote, std::string proto);
  Status init_server(const ngtcp2_pkt_hd& hd, const platform::SockAddr& local,
                     const platform::SockAddr& remote);

  void on_datagram(const Datagram& d);
  void flush();
  void schedule_flush();
  void close_app(std::uint64_t code, std::string_view reason);
  void fail_with(int liberr);
  void teardown(Ending info);
  void arm_timer();
  void on_timer();
  void apply_deferred_credit();
  // Gives back the credit of bytes read so far: the stream's own and the connection's.
  // Whether any was given.
  bool return_credit(StreamCore& s);

  bool usable() const { return state == State::Handshaking || state == State::Open; }
  // Sends what the endpoint's batch holds, unless this connection is gone.
  void send_now();
  IoError closed_error() const {
    return quic_error(close_info ? close_info->text() : std::string("connection closed"));
  }
  void set_closed_view() {
    std::lock_guard lock(view_mutex);
    view_close = close_info.value_or(Ending{}).close_info();
    view_remote.reset();
  }

  std::shared_ptr<StreamCore> add_stream(std::int64_t id) {
    auto s = std::make_shared<StreamCore>(shared_from_this(), id, strand, send_limit,
                                          stream_credit_batch);
    streams.emplace(id, s);
    return s;
  }
  void queue_send(const std::shared_ptr<StreamCore>& s) {
    if (s->queued_for_send || s->closed) return;
    s->queued_for_send = true;
    sendable.push_back(s);
  }
  StreamCore* find_stream(std::int64_t id) {
    auto it = streams.find(id);
    return it == streams.end() ? nullptr : it->second.get();
  }

 private:
  Status make_library_conn(const ngtcp2_cid& dcid, const ngtcp2_cid& scid,
                           const platform::SockAddr& local, const platform::SockAddr& remote,
                           const ngtcp2_pkt_hd* hd);
  void enter_closing(const ngtcp2_connection_close_error& ccerr, Ending info);
  // Closing (we sent the close) or draining (the peer did): no more traffic, the library
  // state kept a few probe timeouts for what is still in flight.
  void start_lingering(State next);
  void free_library_state() {
    if (conn != nullptr) ngtcp2_conn_del(conn);
    conn = nullptr;
  }
  ngtcp2_callbacks callbacks();
};

// ---- library callbacks -------------------------------------------------------------

namespace {

ConnCore& core_of(void* user_data) {
  return *static_cast<ConnCore*>(user_data);
}

ngtcp2_conn* conn_of_ref(ngtcp2_crypto_conn_ref* ref) {
  return static_cast<ConnCore*>(ref->user_data)->conn;
}

void cb_rand(std::uint8_t* dest, std::size_t len, const ngtcp2_rand_ctx*) {
  random_bytes({dest, len});
}

int cb_new_cid(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t len, void* user) {
  ConnCore& c = core_of(user);
  std::array<std::uint8_t, NGTCP2_MAX_CIDLEN> bytes{};
  random_bytes({bytes.data(), len});
  ngtcp2_cid_init(cid, bytes.data(), len);
  if (ngtcp2_crypto_generate_stateless_reset_token(token, c.ep->reset_secret.data(),
                                                   c.ep->reset_secret.size(), cid) != 0)
    return NGTCP2_ERR_CALLBACK_FAILURE;
  std::string key = cid_key(cid->data, cid->datalen);
  c.ep->by_cid[key] = c.shared_from_this();
  c.cids.push_back(std::move(key));
  return 0;
}

int cb_remove_cid(ngtcp2_conn*, const ngtcp2_cid* cid, void* user) {
  ConnCore& c = core_of(user);
  const std::string key = cid_key(cid->data, cid->datalen);
  auto it = c.ep->by_cid.find(key);
  if (it != c.ep->by_cid.end() && it->second.get() == &c) c.ep->by_cid.erase(it);
  std::erase(c.cids, key);
  return 0;
}

int cb_handshake_completed(ngtcp2_conn*, void* user) {
  ConnCore& c = core_of(user);
  // The verify function has run by now on both sides; a missing key is our own fault.
  if (!c.peer.verified) return NGTCP2_ERR_CALLBACK_FAILURE;
  if (!c.server) return 0;  // a dialer waits for confirmation: the acceptor checks last
  c.protocol = c.tls.selected_protocol();
  c.remote_id = *c.peer.verified;
  auto queue = c.ep->accept_queues.find(c.protocol);
  if (queue == c.ep->accept_queues.end()) return NGTCP2_ERR_CALLBACK_FAILURE;
  // One peer may hold only so many of our connections, so that it cannot fill the endpoint
  // and lock every other peer out.
  const auto from_peer = std::ranges::count_if(c.ep->conns, [&c](const auto& other) {
    return other->server && other->state == ConnCore::State::Open && other->remote_id == c.remote_id;
  });
  c.state = ConnCore::State::Open;
  if (static_cast<std::size_t>(from_peer) >= c.ep->options.max_connections_per_peer) {
    c.refusal = kPeerFullReason;
  } else if (queue->second->conns.size() < c.ep->options.accept_backlog) {
    queue->second->conns.push_back(c.shared_from_this());
    queue->second->ready.notify();
  } else {
    c.refusal = kBusyReason;
  }
  return 0;
}

int cb_handshake_confirmed(ngtcp2_conn*, void* user) {
  ConnCore& c = core_of(user);
  if (!c.server) {
    c.state = ConnCore::State::Open;
    c.state_changed.notify();
  }
  return 0;
}

int cb_stream_open(ngtcp2_conn*, std::int64_t id, void* user) {
  ConnCore& c = core_of(user);
  if (!ngtcp2_is_bidi_stream(id)) return 0;  // we allow the peer none
  c.incoming.push_back(c.add_stream(id));
  c.streams_changed.notify();
  return 0;
}

int cb_recv_stream_data(ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t,
                        const std::uint8_t* data, std::size_t len, void* user, void*) {
  ConnCore& c = core_of(user);
  StreamCore* s = c.find_stream(id);
  if (s == nullptr || s->rx_stopped) {
    // Nobody will read these bytes: hand their credit straight back.
    c.deferred_conn_credit += len;
    c.deferred_stream_credit.emplace_back(id, len);
    return 0;
  }
  if (len > 0) {
    std::lock_guard lock(s->mutex);
    s->rx.push({data, len});
  }
  if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) s->rx_fin = true;
  s->readable.notify();
  return 0;
}

int cb_acked(ngtcp2_conn*, std::int64_t id, std::uint64_t offset, std::uint64_t len, void* user,
             void*) {
  ConnCore& c = core_of(user);
  StreamCore* s = c.find_stream(id);
  if (s == nullptr) return 0;
  // A writer waits for room, which only a freed chunk makes: most acknowledgements free
  // none and wake nobody.
  if (s->on_acked(offset, len)) s->writable.notify();
  s->wake_ack_waiter();
  return 0;
}

int cb_stream_close(ngtcp2_conn*, std::uint32_t, std::int64_t id, std::uint64_t, void* user,
                    void*) {
  ConnCore& c = core_of(user);
  auto it = c.streams.find(id);
  if (it == c.streams.end()) return 0;
  StreamCore& s = *it->second;
  s.closed = true;
  // The library skips acknowledgements of data in flight on a closed stream.
  s.drop_send_buffers();
  s.readable.notify();
  s.writable.notify();
  s.wake_ack_waiter();
  // This library version does not give the peer a new stream for a closed one by itself.
  const bool peer_opened = (id & 1) != (c.server ? 1 : 0);
  if (peer_opened) ++c.deferred_stream_slots;
  c.streams.erase(it);
  return 0;
}

int cb_stream_reset(ngtcp2_conn*, std::int64_t id, std::uint64_t, std::uint64_t code, void* user,
                    void*) {
  if (StreamCore* s = core_of(user).find_stream(id)) {
    s->rx_reset = code;
    s->readable.notify();
  }
  return 0;
}

int cb_extend_streams(ngtcp2_conn*, std::uint64_t, void* user) {
  core_of(user).streams_changed.notify();
  return 0;
}

int cb_extend_stream_data(ngtcp2_conn*, std::int64_t id, std::uint64_t, void* user, void*) {
  ConnCore& c = core_of(user);
  auto it = c.streams.find(id);
  if (it != c.streams.end() && !it->second->tx_idle()) c.queue_send(it->second);
  return 0;
}

}  // namespace

ngtcp2_callbacks ConnCore::callbacks() {
  ngtcp2_callbacks cb{};
  if (server) {
    cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
  } else {
    cb.client_initial = ngtcp2_crypto_client_initial_cb;
    cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
  }
  cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  cb.encrypt = ngtcp2_crypto_encrypt_cb;
  cb.decrypt = ngtcp2_crypto_decrypt_cb;
  cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
  cb.update_key = ngtcp2_crypto_update_key_cb;
  cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  cb.rand = cb_rand;
  cb.get_new_connection_id = cb_new_cid;
  cb.remove_connection_id = cb_remove_cid;
  cb.handshake_completed = cb_handshake_completed;
  cb.handshake_confirmed = cb_handshake_confirmed;
  cb.stream_open = cb_stream_open;
  cb.recv_stream_data = cb_recv_stream_data;
  cb.acked_stream_data_offset = cb_acked;
  cb.stream_close = cb_stream_close;
  cb.stream_reset = cb_stream_reset;
  cb.extend_max_local_streams_bidi = cb_extend_streams;
  cb.extend_max_stream_data = cb_extend_stream_data;
  return cb;
}

// ---- connection ------------------------------------------------------------------

Status ConnCore::make_library_conn(const ngtcp2_cid& dcid, const ngtcp2_cid& scid,
                                   const platform::SockAddr& local,
                                   const platform::SockAddr& remote, const ngtcp2_pkt_hd* hd) {
  const QuicSettings& o = ep->options;
  ngtcp2_settings settings;
  ngtcp2_settings_default(&settings);
  settings.initial_ts = now_ts();
  settings.max_tx_udp_payload_size = kMaxPacket;
  settings.handshake_timeout = to_duration(o.handshake_bound);

  ngtcp2_transport_params params;
  ngtcp2_transport_params_default(&params);
  params.initial_max_stream_data_bidi_local = o.stream_window;
  params.initial_max_stream_data_bidi_remote = o.stream_window;
  params.initial_max_stream_data_uni = 0;
  params.initial_max_data = o.connection_window;
  params.initial_max_streams_bidi = o.max_streams;
  params.initial_max_streams_uni = 0;
  params.max_idle_timeout = to_duration(o.idle_timeout);
  params.max_udp_payload_size = kRecvSlot;
  params.active_connection_id_limit = 4;

  ngtcp2_path_storage_init(&ps, local.get(), local.len, remote.get(), remote.len, nullptr);
  const ngtcp2_callbacks cb = callbacks();
  int rv;
  if (hd != nullptr) {
    params.original_dcid = hd->dcid;
    params.stateless_reset_token_present = 1;
    if (ngtcp2_crypto_generate_stateless_reset_token(params.stateless_reset_token,
                                                     ep->reset_secret.data(),
                                                     ep->reset_secret.size(), &scid) != 0)
      return std::unexpected(quic_error("stateless reset token"));
    rv = ngtcp2_conn_server_new(&conn, &dcid, &scid, &ps.path, hd->version, &cb, &settings, &params,
                                nullptr, this);
  } else {
    rv = ngtcp2_conn_client_new(&conn, &dcid, &scid, &ps.path, NGTCP2_PROTO_VER_V1, &cb, &settings,
                                &params, nullptr, this);
  }
  if (rv != 0) return std::unexpected(quic_error(fmt::format("QUIC: {}", ngtcp2_strerror(rv))));
  ngtcp2_conn_set_keep_alive_timeout(conn, to_duration(o.keep_alive));

  peer.ref.get_conn = conn_of_ref;
  peer.ref.user_data = this;
  std::vector<std::string> offered;
  if (server)
    offered = o.protocols;
  else
    offered.push_back(protocol);
  auto session = TlsSession::make(server, ep->identity, offered, &peer);
  if (!session) return std::unexpected(session.error());
  tls = std::move(*session);
  ngtcp2_conn_set_tls_native_handle(conn, tls.get());

  std::string key = cid_key(scid.data, scid.datalen);
  ep->by_cid[key] = shared_from_this();
  cids.push_back(std::move(key));
  {
    std::lock_guard lock(view_mutex);
    view_remote = remote;
  }
  return {};
}

Status ConnCore::init_client(const store::KeyBytes& id, const platform::SockAddr& local,
                             const platform::SockAddr& remote, std::string proto) {
  protocol = std::move(proto);
  remote_id = id;
  peer.expected = id;
  std::array<std::uint8_t, kCidLen> d{}, s{};
  random_bytes(d);
  random_bytes(s);
  ngtcp2_cid dcid, scid;
  ngtcp2_cid_init(&dcid, d.data(), d.size());
  ngtcp2_cid_init(&scid, s.data(), s.size());
  return make_library_conn(dcid, scid, local, remote, nullptr);
}

Status ConnCore::init_server(const ngtcp2_pkt_hd& hd, const platform::SockAddr& local,
                             const platform::SockAddr& remote) {
  std::array<std::uint8_t, kCidLen> s{};
  random_bytes(s);
  ngtcp2_cid scid;
  ngtcp2_cid_init(&scid, s.data(), s.size());
  if (auto st = make_library_conn(hd.scid, scid, local, remote, &hd); !st) return st;
  // Until the dialer switches to our id, its packets carry the id it chose.
  std::string key = cid_key(hd.dcid.data, hd.dcid.datalen);
  ep->by_cid[key] = shared_from_this();
  cids.push_back(std::move(key));
  return {};
}

void ConnCore::on_datagram(const Datagram& d) {
  if (state == State::Closing) {
    // The peer has not seen our close yet: say it again.
    if (!close_packet.empty()) ep->send_copy(close_packet, ps.path);
    return;
  }
  if (!usable()) return;
  ngtcp2_path path{{const_cast<sockaddr*>(d.local.get()), d.local.len},
                   {const_cast<sockaddr*>(d.peer.get()), d.peer.len},
                   nullptr};
  ngtcp2_pkt_info pi{};
  const int rv = ngtcp2_conn_read_pkt(conn, &path, &pi, d.bytes.data(), d.bytes.size(), now_ts());
  apply_deferred_credit();
  if (rv == 0) {
    if (auto reason = std::exchange(refusal, std::nullopt)) close_app(kBusyCode, *reason);
    return;
  }
  switch (rv) {
    case NGTCP2_ERR_DRAINING: {
      ngtcp2_connection_close_error ccerr;
      ngtcp2_conn_get_connection_close_error(conn, &ccerr);
      Ending info;
      info.by_peer = true;
      info.code = ccerr.error_code;
      info.kind = ccerr.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION
                      ? Ending::Kind::Application
                      : Ending::Kind::Transport;
      if (ccerr.reason != nullptr)
        info.reason.assign(reinterpret_cast<const char*>(ccerr.reason), ccerr.reasonlen);
      close_info = std::move(info);
      start_lingering(State::Draining);
      arm_timer();
      return;
    }
    case NGTCP2_ERR_DROP_CONN:
    case NGTCP2_ERR_RETRY:
      teardown({Ending::Kind::Transport, false, 0, "connection dropped"});
      return;
    default:
      fail_with(rv);
  }
}

void ConnCore::apply_deferred_credit() {
  if (conn == nullptr) return;
  for (const auto& [id, n] : deferred_stream_credit)
    ngtcp2_conn_extend_max_stream_offset(conn, id, n);
  deferred_stream_credit.clear();
  if (deferred_conn_credit > 0) ngtcp2_conn_extend_max_offset(conn, deferred_conn_credit);
  deferred_conn_credit = 0;
  if (deferred_stream_slots > 0) ngtcp2_conn_extend_max_streams_bidi(conn, deferred_stream_slots);
  deferred_stream_slots = 0;
}

bool ConnCore::return_credit(StreamCore& s) {
  std::uint64_t stream_n = 0;
  {
    std::lock_guard lock(s.mutex);
    stream_n = std::exchange(s.rx_owed, 0);
  }
  const std::uint64_t conn_n = conn_owed.exchange(0);
  if (conn == nullptr || !usable()) return false;
  if (!s.closed && stream_n > 0) ngtcp2_conn_extend_max_stream_offset(conn, s.id, stream_n);
  if (conn_n > 0) ngtcp2_conn_extend_max_offset(conn, conn_n);
  return stream_n > 0 || conn_n > 0;
}

void ConnCore::flush() {
  if (conn == nullptr || !usable()) return;
  constexpr std::size_t kMaxVecs = 16;
  std::array<ngtcp2_vec, kMaxVecs> vecs;
  ngtcp2_pkt_info pi{};
  const ngtcp2_tstamp ts = now_ts();
  apply_deferred_credit();
  for (auto& b : blocked) sendable.push_back(std::move(b));
  blocked.clear();
  for (;;) {
    std::uint8_t* buf = ep->next_packet_buffer();
    if (buf == nullptr) break;  // resumed when the socket drains
    while (!sendable.empty() && (sendable.front()->tx_idle() || sendable.front()->closed)) {
      sendable.front()->queued_for_send = false;
      sendable.pop_front();
    }
    std::shared_ptr<StreamCore> s = sendable.empty() ? nullptr : sendable.front();
    std::size_t nvecs = 0;
    std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
    if (s) {
      bool to_end = false;
      std::tie(nvecs, to_end) = s->unsent_vecs(vecs.data(), vecs.size());
      if (s->fin_queued && to_end) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
    }
    ngtcp2_ssize written = -1;
    const ngtcp2_ssize n = ngtcp2_conn_writev_stream(conn, &ps.path, &pi, buf, kMaxPacket, &written,
                                                     flags, s ? s->id : -1, vecs.data(), nvecs, ts);
    auto account = [&] {
      if (!s || written < 0) return;
      const bool all_sent = s->account_sent(static_cast<std::uint64_t>(written));
      if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) && all_sent) s->fin_sent = true;
    };
    if (n < 0) {
      if (n == NGTCP2_ERR_WRITE_MORE) {
        account();
        // Give the other streams a turn in the same packet.
        if (s && !s->tx_idle() && sendable.size() > 1) {
          sendable.pop_front();
          sendable.push_back(s);
        }
        continue;
      }
      if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED || n == NGTCP2_ERR_STREAM_SHUT_WR ||
          n == NGTCP2_ERR_STREAM_NOT_FOUND) {
        // Blocked by the stream's or the connection's credit; the library reports new
        // stream credit, connection credit only shows when we try again on a later flush.
        if (s) {
          sendable.pop_front();
          if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED) {
            blocked.push_back(std::move(s));
            continue;
          }
          s->queued_for_send = false;
          // This library version reports a peer's request to stop sending with no
          // callback: it resets our half itself, and the next write finds it shut. The
          // writer must hear of it rather than fill the buffer and wait for room forever.
          // The bytes stay until the stream closes: packets in flight may point at them.
          if (n == NGTCP2_ERR_STREAM_SHUT_WR && !s->reset_local && !s->tx_stopped) {
            s->tx_stopped = true;
            s->close_fast_writes();
            s->writable.notify();
          }
        }
        continue;
      }
      fail_with(static_cast<int>(n));
      return;
    }
    account();
    if (n == 0) break;
    if (written > 0)
      largest_data_datagram = std::max(largest_data_datagram, static_cast<std::size_t>(n));
    ep->commit_packet(static_cast<std::size_t>(n), ps.path);
  }
  // Pacing in this library version starts from the initial RTT guess and would hold the
  // handshake's last flight back by tens of milliseconds; pace only once it is done.
  if (ngtcp2_conn_get_handshake_completed(conn)) ngtcp2_conn_update_pkt_tx_time(conn, ts);
  arm_timer();
}

void ConnCore::send_now() {
  if (ep != nullptr) ep->send_pending();
}

void ConnCore::schedule_flush() {
  if (flush_posted) return;
  flush_posted = true;
  asio::post(strand, [self = shared_from_this()] {
    self->flush_posted = false;
    self->flush();
    self->send_now();
  });
}

void ConnCore::arm_timer() {
  if (conn == nullptr) return;
  const ngtcp2_tstamp expiry = usable() ? ngtcp2_conn_get_expiry(conn) : linger_until;
  // Re-arming costs a system call, and the expiry moves on almost every flush. A later
  // expiry leaves the armed timer alone: it fires early, finds nothing due, and arms
  // again for the expiry of that moment.
  if (expiry >= armed_expiry) return;
  armed_expiry = expiry;
  timer.expires_at(to_time_point(expiry));
  timer.async_wait([self = shared_from_this(), expiry](const asio::error_code& ec) {
    if (ec || self->armed_expiry != expiry) return;
    self->armed_expiry = UINT64_MAX;
    self->on_timer();
  });
}

void ConnCore::on_timer() {
  if (conn == nullptr) return;
  if (!usable()) {
    if (now_ts() < linger_until) {
      arm_timer();  // an earlier timer fired first
      return;
    }
    if (state != State::Gone) teardown(close_info.value_or(Ending{}));
    return;
  }
  const int rv = ngtcp2_conn_handle_expiry(conn, now_ts());
  if (rv == NGTCP2_ERR_IDLE_CLOSE) {
    teardown({Ending::Kind::IdleTimeout, false, 0, {}});
    return;
  }
  if (rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
    teardown({Ending::Kind::HandshakeTimeout, false, 0, {}});
    return;
  }
  if (rv != 0) {
    fail_with(rv);
    send_now();
    return;
  }
  flush();
  send_now();
}

void ConnCore::start_lingering(State next) {
  state = next;
  linger_until = now_ts() + kClosingPtos * ngtcp2_conn_get_pto(conn);
  set_closed_view();
  // Every waiter finds the connection closed when it tries again.
  state_changed.notify();
  streams_changed.notify();
  for (auto& [id, s] : streams) {
    s->close_fast_writes();
    s->readable.notify();
    s->writable.notify();
  }
}

void ConnCore::enter_closing(const ngtcp2_connection_close_error& ccerr, Ending info) {
  if (!usable()) return;
  close_info = std::move(info);
  std::uint8_t* buf = ep->next_packet_buffer();
  std::array<std::uint8_t, kMaxPacket> spare;
  if (buf == nullptr) buf = spare.data();
  ngtcp2_pkt_info pi{};
  const ngtcp2_ssize n =
      ngtcp2_conn_write_connection_close(conn, &ps.path, &pi, buf, kMaxPacket, &ccerr, now_ts());
  if (n > 0) {
    close_packet.assign(buf, buf + n);
    if (buf != spare.data()) ep->commit_packet(static_cast<std::size_t>(n), ps.path);
  }
  start_lingering(State::Closing);
  // Before the handshake there is nothing the peer could still send that matters.
  if (close_packet.empty()) {
    teardown(*close_info);
    return;
  }
  arm_timer();
}

void ConnCore::close_app(std::uint64_t code, std::string_view reason) {
  ngtcp2_connection_close_error ccerr;
  ngtcp2_connection_close_error_set_application_error(
      &ccerr, code, reinterpret_cast<const std::uint8_t*>(reason.data()), reason.size());
  enter_closing(ccerr, {Ending::Kind::Application, false, code, std::string(reason)});
}

void ConnCore::fail_with(int liberr) {
  ngtcp2_connection_close_error ccerr;
  ngtcp2_connection_close_error_default(&ccerr);
  if (liberr == NGTCP2_ERR_CRYPTO)
    ngtcp2_connection_close_error_set_transport_error_tls_alert(
        &ccerr, ngtcp2_conn_get_tls_alert(conn), nullptr, 0);
  else
    ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, liberr, nullptr, 0);
  Ending info{Ending::Kind::Transport, false, ccerr.error_code, ngtcp2_strerror(liberr)};
  // Past the handshake, a broken connection is simply gone; while handshaking, the peer
  // is told why (a refused key, an unknown protocol name).
  enter_closing(ccerr, std::move(info));
}

void ConnCore::teardown(Ending info) {
  if (state == State::Gone) return;

  if (!close_info) close_info = std::move(info);
  state = State::Gone;
  set_closed_view();
  ep->forget(this);
  ep = nullptr;
  timer.cancel();
  handshake_timer.cancel();
  for (auto& [id, s] : streams) {
    s->closed = true;
    s->drop_send_buffers();
    s->readable.notify();
    s->writable.notify();
    s->wake_ack_waiter();
  }
  // Streams hold their connection; dropping the tables breaks those cycles.
  streams.clear();
  incoming.clear();
  sendable.clear();
  blocked.clear();
  state_changed.notify();
  streams_changed.notify();
  free_library_state();
}

// ---- endpoint --------------------------------------------------------------------

void EndpointCore::forget(ConnCore* conn) {
  for (const std::string& key : conn->cids) {
    auto it = by_cid.find(key);
    if (it != by_cid.end() && it->second.get() == conn) by_cid.erase(it);
  }
  conn->cids.clear();
  std::erase_if(conns, [&](const auto& c) { return c.get() == conn; });
  for (auto& [name, queue] : accept_queues)
    std::erase_if(queue->conns, [&](const auto& c) { return c.get() == conn; });
}

bool EndpointCore::send_pending() {
  while (batch.front < batch.count) {
    auto sent = socket.send_batch({batch.slots.data() + batch.front, batch.count - batch.front});
    if (!sent || *sent == 0) {
      // A hard socket error loses these datagrams like a lossy path would.
      if (!sent) batch.front = batch.count;
      break;
    }
    batch.front += *sent;
  }
  if (batch.front == batch.count) {
    batch.front = batch.count = 0;
    return true;
  }
  if (!send_blocked) {
    send_blocked = true;
    wait_writable();
  }
  return false;
}

void EndpointCore::wait_writable() {
  waiter.async_wait(asio::posix::stream_descriptor::wait_write,
                    [self = shared_from_this()](const asio::error_code& ec) {
                      self->send_blocked = false;
                      if (ec || self->closed) return;
                      if (self->send_pending()) self->flush_all();
                    });
}

void EndpointCore::flush_all() {
  // A copy: a flush can tear a connection down and change the list.
  const auto all = conns;
  for (const auto& c : all) c->flush();
  send_pending();
}

void EndpointCore::handle_slot(const platform::RecvSlot& slot, Touched& touched) {
  const std::span<const std::uint8_t> all(slot.buffer.data(), slot.size);
  const std::size_t step = slot.segment_size == 0 ? all.size() : slot.segment_size;
  for (std::size_t at = 0; at < all.size(); at += step)
    handle_datagram({all.subspan(at, std::min(step, all.size() - at)), slot.peer, slot.local},
                    touched);
}

void EndpointCore::handle_datagram(const Datagram& d, Touched& touched) {
  // An empty datagram is legal UDP, but the library's decoder asserts on one.
  if (d.bytes.empty()) return;
  ngtcp2_version_cid vc;
  if (ngtcp2_pkt_decode_version_cid(&vc, d.bytes.data(), d.bytes.size(), kCidLen) != 0)
    return;  // not a packet of a version we speak
  auto it = by_cid.find(std::string_view(reinterpret_cast<const char*>(vc.dcid), vc.dcidlen));
  if (it == by_cid.end()) {
    if (vc.version != 0) accept_new(d, touched);
    return;
  }
  // Once touched, `touched` holds the connection alive through whatever the datagram
  // does to the tables; only the first datagram of a batch pays for a reference.
  if (it->second->touched) {
    it->second->on_datagram(d);
    return;
  }
  std::shared_ptr<ConnCore> c = it->second;
  c->touched = true;
  touched.push_back(c);
  c->on_datagram(d);
}

void EndpointCore::accept_new(const Datagram& d, Touched& touched) {
  // An endpoint that accepts no protocol only dials.
  if (closed || options.protocols.empty() || conns.size() >= options.max_connections) return;
  ngtcp2_pkt_hd hd;
  if (ngtcp2_accept(&hd, d.bytes.data(), d.bytes.size()) != 0) return;
  auto c = std::make_shared<ConnCore>(*this, true);
  if (!c->init_server(hd, d.local, d.peer)) {
    forget(c.get());
    return;
  }
  conns.push_back(c);
  c->on_datagram(d);
  c->touched = true;
  touched.push_back(std::move(c));
}

void EndpointCore::flush_touched(Touched& touched) {
  for (auto& c : touched) {
    c->touched = false;
    c->flush();
  }
  touched.clear();
  send_pending();
}

asio::awaitable<void> EndpointCore::receive_loop(std::shared_ptr<EndpointCore> self) {
  const bool coalesced = self->socket.receives_coalesced();
  const std::size_t slot_size = coalesced ? platform::UdpSocket::kCoalescedSlot : kRecvSlot;
  std::vector<platform::RecvSlot> slots(coalesced ? kCoalescedBatch : kBatch);
  std::vector<std::uint8_t> storage(slots.size() * slot_size);
  for (std::size_t i = 0; i < slots.size(); ++i)
    slots[i].buffer = {storage.data() + i * slot_size, slot_size};
  Touched touched;
  while (!self->closed) {
    bool drained = false;
    for (int round = 0; round < kRecvRoundsPerTurn && !self->closed; ++round) {
      auto got = self->socket.recv_batch(slots);
      if (!got || *got == 0) {
        drained = true;
        break;
      }
      for (std::size_t i = 0; i < *got; ++i) self->handle_slot(slots[i], touched);
      self->flush_touched(touched);
    }
    if (self->closed) break;
    if (drained) {
      auto [ec] =
          co_await self->waiter.async_wait(asio::posix::stream_descriptor::wait_read, kAsTuple);
      if (ec) break;
    } else {
      co_await asio::post(self->strand, asio::use_awaitable);
    }
  }
}

void EndpointCore::shutdown_now() {
  if (closed) return;
  closed = true;
  // A close can tear its connection down at once, which changes the list: walk a copy.
  const auto all = conns;
  for (const auto& c : all) c->close_app(0, "endpoint closed");
  send_pending();
  teardown_all();
  asio::error_code ignored;
  waiter.cancel(ignored);
  for (auto& [name, queue] : accept_queues) queue->ready.notify();
}

void EndpointCore::teardown_all() {
  // Teardown takes each connection out of the tables, so walk a copy.
  const auto all = conns;
  for (const auto& c : all) c->teardown({Ending::Kind::EndpointClosed, false, 0, {}});
}

// ---- the interface over the core ---------------------------------------------------

namespace {

IoError closed_stream_error(const StreamCore& s) {
  if (s.rx_reset)
    return IoError::make(ErrorKind::UnexpectedEof,
                         fmt::format("stream reset by peer with code {}", *s.rx_reset));
  return IoError::make(ErrorKind::UnexpectedEof, "stream closed");
}

// Runs `work` on the strand and brings its result back to the caller's executor. A
// cancellation of the caller is carried over to the strand, where the work's waits are,
// rather than emitted from the caller's thread into state the strand owns.
template <class T>
Task<T> on_strand(const Strand& strand, Task<T> work) {
  auto forward = std::make_shared<asio::cancellation_signal>();
  auto initiate = [strand, forward, work = std::move(work)](auto handler) mutable {
    auto slot = asio::get_associated_cancellation_slot(handler);
    if (slot.is_connected())
      slot.assign([strand, forward](asio::cancellation_type type) {
        asio::post(strand, [forward, type] { forward->emit(type); });
      });
    asio::co_spawn(strand, std::move(work),
                   asio::bind_cancellation_slot(forward->slot(), std::move(handler)));
  };
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&,
                                          void(std::exception_ptr, T)>(std::move(initiate),
                                                                       asio::use_awaitable);
}

template <class Step>
Task<std::invoke_result_t<Step&>> run_step(Step step) {
  co_return step();
}

template <class Attempt>
Task<typename std::invoke_result_t<Attempt&>::value_type> retry_on_strand(Signal* signal,
                                                                          Attempt attempt) {
  for (;;) {
    auto result = attempt();
    if (result) co_return std::move(*result);
    co_await signal->wait();
  }
}

// Runs `step` once on the strand. Callers pass a named step, never a temporary: g++ 12
// mishandles temporaries that live across a co_await in the caller's expression.
template <class Step>
Task<std::invoke_result_t<Step&>> once_on_strand(const Strand& strand, Step&& step) {
  return on_strand(strand, run_step(std::forward<Step>(step)));
}

// Runs `attempt` on the strand until it gives a result, waiting on `signal` between tries.
template <class Attempt>
Task<typename std::invoke_result_t<Attempt&>::value_type> until_ready(const Strand& strand,
                                                                      Signal& signal,
                                                                      Attempt&& attempt) {
  return on_strand(strand, retry_on_strand(&signal, std::forward<Attempt>(attempt)));
}

platform::SockAddr to_sock_addr(const IpSocketAddr& ip) {
  platform::SockAddr out;
  if (ip.v6) {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(ip.port);
    std::memcpy(&a.sin6_addr, ip.bytes.data(), 16);
    std::memcpy(&out.storage, &a, sizeof a);
    out.len = sizeof a;
  } else {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(ip.port);
    std::memcpy(&a.sin_addr, ip.bytes.data(), 4);
    std::memcpy(&out.storage, &a, sizeof a);
    out.len = sizeof a;
  }
  return out;
}

IpSocketAddr to_ip(const platform::SockAddr& addr) {
  IpSocketAddr out;
  out.port = addr.port();
  if (addr.family() == AF_INET6) {
    out.v6 = true;
    std::memcpy(out.bytes.data(), &reinterpret_cast<const sockaddr_in6*>(&addr.storage)->sin6_addr,
                16);
  } else {
    std::memcpy(out.bytes.data(), &reinterpret_cast<const sockaddr_in*>(&addr.storage)->sin_addr,
                4);
  }
  return out;
}

EndpointId id_of(const store::KeyBytes& bytes) {
  auto id = store::verifying_key_from_bytes(bytes);
  // The handshake only admits keys the TLS library took as Ed25519 points.
  if (!id) throw std::logic_error("an authenticated endpoint id is not an Ed25519 key");
  return *id;
}

class QuicSendStream final : public SendStream {
 public:
  explicit QuicSendStream(std::shared_ptr<StreamCore> s) : s_(std::move(s)) {}
  // Dropped before `finish`: the peer sees the stream reset, not a clean end.
  ~QuicSendStream() override {
    asio::post(s_->conn->strand, [s = s_] {
      ConnCore& c = *s->conn;
      if (c.conn == nullptr || !c.usable() || s->closed || s->fin_queued || s->reset_local) return;
      s->reset_local = true;
      s->close_fast_writes();
      ngtcp2_conn_shutdown_stream_write(c.conn, s->id, 0);
      c.schedule_flush();
    });
  }

  Task<Status> write_all(std::span<const std::uint8_t> bytes) override {
    auto s = s_;
    std::span<const std::uint8_t> rest = bytes;
    // While the send buffer has room nothing needs the strand but the flush.
    if (s->append(rest, false)) request_send(s);
    if (rest.empty()) co_return Status{};
    auto attempt = [s, &rest]() -> std::optional<Status> {
      ConnCore& c = *s->conn;
      if (!c.usable()) return std::unexpected(c.closed_error());
      if (s->tx_stopped) return fail(ErrorKind::WriteZero, "stream stopped by peer");
      if (s->reset_local || s->closed) return fail(ErrorKind::WriteZero, "stream was reset");
      if (s->fin_queued) return fail(ErrorKind::InvalidInput, "stream already finished");
      if (s->append(rest, true)) {
        c.queue_send(s);
        c.schedule_flush();
      }
      if (!rest.empty()) return std::nullopt;
      return Status{};
    };
    co_return co_await until_ready(s->conn->strand, s->writable, std::move(attempt));
  }

  Task<Status> finish() override {
    auto step = [s = s_]() -> Status {
      ConnCore& c = *s->conn;
      if (!c.usable()) return std::unexpected(c.closed_error());
      if (s->reset_local || s->closed) return fail(ErrorKind::WriteZero, "stream was reset");
      if (!s->fin_queued) {
        s->fin_queued = true;
        s->close_fast_writes();
        c.queue_send(s);
        c.schedule_flush();
      }
      return Status{};
    };
    co_return co_await once_on_strand(s_->conn->strand, std::move(step));
  }

  Task<Status> acknowledged() override {
    auto attempt = [s = s_]() -> std::optional<Status> {
      ConnCore& c = *s->conn;
      if (s->all_acked()) return Status{};
      if (s->tx_stopped) return fail(ErrorKind::WriteZero, "stream stopped by peer");
      // A stream the library closed cleanly had everything acknowledged first.
      if (s->reset_local || s->closed) return fail(ErrorKind::WriteZero, "stream was reset");
      if (!c.usable()) return std::unexpected(c.closed_error());
      s->ack_awaited = true;
      return std::nullopt;
    };
    co_return co_await until_ready(s_->conn->strand, s_->acked, std::move(attempt));
  }

  std::uint64_t bytes_taken() const override { return s_->bytes_taken(); }

 private:
  // Has the strand send what a writer added, once for however many writes come before it
  // runs.
  static void request_send(const std::shared_ptr<StreamCore>& s) {
    if (s->send_posted.exchange(true)) return;
    asio::post(s->conn->strand, [s] {
      s->send_posted = false;
      ConnCore& c = *s->conn;
      if (!c.usable()) return;
      c.queue_send(s);
      c.flush();
      c.send_now();
    });
  }

  std::shared_ptr<StreamCore> s_;
};

class QuicRecvStream final : public RecvStream {
 public:
  explicit QuicRecvStream(std::shared_ptr<StreamCore> s) : s_(std::move(s)) {}
  // Dropped before the end: the peer is asked to stop, and what arrived unread is given
  // back to the connection's credit.
  ~QuicRecvStream() override {
    asio::post(s_->conn->strand, [s = s_] {
      ConnCore& c = *s->conn;
      if (c.conn == nullptr || !c.usable()) {
        // Nobody will read these and no credit goes back: only the memory matters now.
        std::lock_guard lock(s->mutex);
        s->rx.clear();
        return;
      }
      if (!s->closed && !s->rx_fin && !s->rx_reset && !s->rx_stopped) {
        s->rx_stopped = true;
        ngtcp2_conn_shutdown_stream_read(c.conn, s->id, 0);
      }
      std::uint64_t unread = 0;
      {
        std::lock_guard lock(s->mutex);
        unread = s->rx.size();
        s->rx.clear();
        s->rx_owed = 0;  // the stream's credit no longer matters, the connection's does
      }
      unread += c.conn_owed.exchange(0);
      if (unread > 0) ngtcp2_conn_extend_max_offset(c.conn, unread);
      c.schedule_flush();
    });
  }

  Task<Result<std::size_t>> read_some(std::span<std::uint8_t> out) override {
    auto s = s_;
    // Bytes already here are taken without the strand; it is asked only for a batch of
    // credit, or when there is nothing to read.
    if (auto [n, stream_owed] = take(*s, out); n > 0) {
      ConnCore& c = *s->conn;
      const std::uint64_t conn_owed = c.conn_owed.fetch_add(n) + n;
      const bool due = stream_owed >= s->credit_batch || conn_owed >= c.conn_credit_batch;
      if (due && !s->credit_posted.exchange(true)) {
        asio::post(c.strand, [s] {
          s->credit_posted = false;
          ConnCore& c = *s->conn;
          if (c.return_credit(*s)) {
            c.flush();
            c.send_now();
          }
        });
      }
      co_return n;
    }
    auto attempt = [s, out]() -> std::optional<Result<std::size_t>> {
      ConnCore& c = *s->conn;
      const std::size_t n = take(*s, out).first;
      c.conn_owed += n;
      // A reader about to wait hands back all it owes, or the peer could stall on it.
      if (c.return_credit(*s)) c.schedule_flush();
      if (n > 0) return n;
      if (out.empty() || s->rx_fin) return std::size_t{0};
      if (s->rx_reset) return std::unexpected(closed_stream_error(*s));
      if (!c.usable()) return std::unexpected(c.closed_error());
      if (s->closed) return std::unexpected(closed_stream_error(*s));
      return std::nullopt;
    };
    co_return co_await until_ready(s->conn->strand, s->readable, std::move(attempt));
  }

 private:
  // Moves received bytes into `out`, counting them as owed credit of the stream: how many,
  // and how much the stream is owed now.
  static std::pair<std::size_t, std::uint64_t> take(StreamCore& s, std::span<std::uint8_t> out) {
    std::lock_guard lock(s.mutex);
    const std::size_t n = s.rx.pop(out);
    s.rx_owed += n;
    return {n, s.rx_owed};
  }

  std::shared_ptr<StreamCore> s_;
};

BiStream make_bi(std::shared_ptr<StreamCore> s) {
  BiStream bi;
  bi.send = std::make_unique<QuicSendStream>(s);
  bi.recv = std::make_unique<QuicRecvStream>(std::move(s));
  return bi;
}

class QuicConnection final : public Connection {
 public:
  explicit QuicConnection(std::shared_ptr<ConnCore> core)
      : core_(std::move(core)), remote_(id_of(core_->remote_id)), protocol_(core_->protocol) {}
  // The last handle: the connection closes with code 0.
  ~QuicConnection() override {
    asio::post(core_->strand, [c = core_] {
      c->close_app(0, {});
      c->send_now();
    });
  }

  const EndpointId& remote_id() const override { return remote_; }
  std::string_view protocol() const override { return protocol_; }

  EndpointAddr remote_addr() const override {
    EndpointAddr out{remote_, {}};
    std::lock_guard lock(core_->view_mutex);
    if (core_->view_remote) out.addrs.insert(to_ip(*core_->view_remote));
    return out;
  }

  Task<Result<BiStream>> open_bidirectional() override {
    auto c = core_;
    auto attempt = [c]() -> std::optional<Result<BiStream>> {
      if (!c->usable() || c->conn == nullptr) return std::unexpected(c->closed_error());
      std::int64_t id = 0;
      const int rv = ngtcp2_conn_open_bidi_stream(c->conn, &id, nullptr);
      if (rv == 0) return make_bi(c->add_stream(id));
      if (rv == NGTCP2_ERR_STREAM_ID_BLOCKED) return std::nullopt;  // the peer's limit
      return std::unexpected(quic_error(fmt::format("open stream: {}", ngtcp2_strerror(rv))));
    };
    co_return co_await until_ready(c->strand, c->streams_changed, std::move(attempt));
  }

  Task<Result<BiStream>> accept_bidirectional() override {
    auto c = core_;
    auto attempt = [c]() -> std::optional<Result<BiStream>> {
      if (!c->incoming.empty()) {
        auto s = std::move(c->incoming.front());
        c->incoming.pop_front();
        return make_bi(std::move(s));
      }
      if (!c->usable()) return std::unexpected(c->closed_error());
      return std::nullopt;
    };
    co_return co_await until_ready(c->strand, c->streams_changed, std::move(attempt));
  }

  void close(std::uint64_t code, std::string_view reason) override {
    asio::post(core_->strand, [c = core_, code, r = std::string(reason)] {
      c->close_app(code, r);
      c->send_now();
    });
  }

  Task<CloseInfo> closed() override {
    auto c = core_;
    auto attempt = [c]() -> std::optional<CloseInfo> {
      if (c->usable()) return std::nullopt;
      return c->close_info.value_or(Ending{}).close_info();
    };
    co_return co_await until_ready(c->strand, c->state_changed, std::move(attempt));
  }

  std::optional<CloseInfo> close_info() const override {
    std::lock_guard lock(core_->view_mutex);
    return core_->view_close;
  }

 private:
  std::shared_ptr<ConnCore> core_;
  EndpointId remote_;
  std::string protocol_;

  friend std::optional<QuicPathStats> net::quic_path_stats(const ConnectionPtr&);
};

// Closes a dial that did not come through (failed, or its task was cancelled).
struct DialGuard {
  std::shared_ptr<ConnCore> conn;
  ~DialGuard() {
    if (!conn) return;
    asio::post(conn->strand, [c = conn] {
      c->close_app(0, "dial abandoned");
      c->send_now();
    });
  }
};

class QuicEndpointImpl final : public Endpoint {
 public:
  QuicEndpointImpl(std::shared_ptr<EndpointCore> core, EndpointId id, AddrLookupPtr lookup)
      : core_(std::move(core)), id_(std::move(id)), lookup_(std::move(lookup)) {}
  ~QuicEndpointImpl() override { close(); }

  const EndpointId& id() const override { return id_; }

  EndpointAddr local_addr() const override {
    EndpointAddr out{id_, {}};
    for (const platform::SockAddr& a : local_sock_addrs()) out.addrs.insert(to_ip(a));
    return out;
  }

  Task<EndpointResult<ConnectionPtr>> connect(EndpointAddr addr, std::string protocol) override {
    auto found = direct_addrs_for(addr, lookup_.get());
    if (!found) co_return std::unexpected(EndpointError::connect(found.error()));
    const std::vector<IpSocketAddr> ips = std::move(*found);
    std::string last;
    for (const IpSocketAddr& ip : ips) {
      auto conn = co_await dial(addr.id.bytes(), to_sock_addr(ip), protocol);
      if (conn) co_return std::move(*conn);
      last = ips.size() == 1 ? conn.error().message
                             : fmt::format("{}: {}", ip.text(), conn.error().message);
    }
    co_return std::unexpected(EndpointError::connect(last));
  }

  Task<Result<ConnectionPtr>> accept(std::string protocol) override {
    auto ep = core_;
    auto it = ep->accept_queues.find(protocol);  // the table never changes after bind
    if (it == ep->accept_queues.end())
      co_return fail(ErrorKind::InvalidInput,
                     fmt::format("this endpoint does not accept protocol {}", protocol));
    AcceptQueue* q = it->second.get();
    auto attempt = [ep, q]() -> std::optional<Result<ConnectionPtr>> {
      if (ep->closed) return std::unexpected(quic_error("endpoint closed"));
      if (q->conns.empty()) return std::nullopt;
      auto c = std::move(q->conns.front());
      q->conns.pop_front();
      return std::make_shared<QuicConnection>(std::move(c));
    };
    co_return co_await until_ready(ep->strand, q->ready, std::move(attempt));
  }

  void close() override {
    if (closed_.exchange(true)) return;
    if (lookup_) lookup_->withdraw(id_);
    asio::post(core_->strand, [c = core_] { c->shutdown_now(); });
  }

  std::vector<platform::SockAddr> local_sock_addrs() const {
    const platform::SockAddr& bound = core_->socket.bound();
    if (!bound.is_unspecified()) return {bound};
    std::vector<platform::SockAddr> out;
    std::vector<int> families{AF_INET};
    if (bound.family() == AF_INET6) families.push_back(AF_INET6);
    for (int family : families) {
      auto addrs = platform::interface_addresses(family);
      if (!addrs) continue;
      for (platform::SockAddr a : *addrs) {
        a.set_port(bound.port());
        out.push_back(a);
      }
    }
    return out;
  }

 private:
  // One handshake with one address, within the handshake bound.
  Task<std::expected<ConnectionPtr, IoError>> dial(store::KeyBytes id, platform::SockAddr remote,
                                                   std::string protocol) {
    auto ep = core_;
    auto step = [ep, id, remote, protocol]() -> Result<std::shared_ptr<ConnCore>> {
      if (ep->closed) return std::unexpected(quic_error("endpoint closed"));
      if (ep->conns.size() >= ep->options.max_connections)
        return std::unexpected(quic_error("too many connections"));
      platform::SockAddr local = ep->socket.bound();
      if (!local.is_unspecified() && local.family() != remote.family())
        return std::unexpected(quic_error("the socket has no address of this family"));
      if (local.is_unspecified()) {
        auto src = platform::source_address_for(remote);
        if (!src) return std::unexpected(src.error());
        local = *src;
        local.set_port(ep->socket.bound().port());
      }
      auto c = std::make_shared<ConnCore>(*ep, false);
      if (auto st = c->init_client(id, local, remote, protocol); !st) {
        ep->forget(c.get());
        return std::unexpected(st.error());
      }
      ep->conns.push_back(c);
      // The library's own bound ends the handshake; this one also covers its last
      // step, the acceptor's check of our key, which comes after our side is done.
      c->handshake_timer.expires_after(ep->options.handshake_bound);
      c->handshake_timer.async_wait([c](const asio::error_code& ec) {
        if (ec || c->state != ConnCore::State::Handshaking) return;
        c->teardown({Ending::Kind::HandshakeTimeout, false, 0, {}});
      });
      c->flush();
      ep->send_pending();
      return c;
    };
    auto started = co_await once_on_strand(ep->strand, std::move(step));
    if (!started) co_return std::unexpected(started.error());
    DialGuard guard{*started};
    auto c = *started;
    auto attempt = [c]() -> std::optional<Status> {
      if (c->state == ConnCore::State::Handshaking) return std::nullopt;
      if (c->state != ConnCore::State::Open) return std::unexpected(c->closed_error());
      c->handshake_timer.cancel();
      return Status{};
    };
    auto outcome = co_await until_ready(ep->strand, c->state_changed, std::move(attempt));
    if (!outcome) co_return std::unexpected(outcome.error());
    guard.conn.reset();  // from here its handle closes it
    co_return std::make_shared<QuicConnection>(std::move(c));
  }

  std::shared_ptr<EndpointCore> core_;
  EndpointId id_;
  AddrLookupPtr lookup_;
  std::atomic<bool> closed_{false};

  friend void net::quic_feed_datagram(const EndpointPtr&, std::span<const std::uint8_t>,
                                      std::string_view);
};

}  // namespace

std::string Ending::text() const {
  const char* who = by_peer ? "peer" : "this side";
  switch (kind) {
    case Kind::Application:
      if (reason.empty()) return fmt::format("closed by {} with code {}", who, code);
      return fmt::format("closed by {} with code {}: {}", who, code, reason);
    case Kind::Transport:
      if (code >= 0x100 && code <= 0x1ff) {
        // QUIC carries a TLS alert as transport error 0x100 + alert.
        const auto alert = static_cast<std::uint8_t>(code - 0x100);
        return by_peer ? fmt::format("handshake refused by peer: TLS alert {} ({})", alert,
                                     alert_text(alert))
                       : fmt::format("handshake failed here: TLS alert {} ({})", alert,
                                     alert_text(alert));
      }
      if (reason.empty()) return fmt::format("closed by {}: transport error {:#x}", who, code);
      return fmt::format("closed by {}: transport error {:#x}: {}", who, code, reason);
    case Kind::IdleTimeout:
      return "connection timed out: nothing heard from the peer within the idle timeout";
    case Kind::HandshakeTimeout:
      return "handshake timed out: no answer from the peer";
    case Kind::EndpointClosed:
      return "endpoint closed";
  }
  return "closed";
}

CloseInfo Ending::close_info() const {
  switch (kind) {
    case Kind::Application:
      return {by_peer ? ClosedBy::Peer : ClosedBy::Local, code, reason};
    case Kind::EndpointClosed:
      return {ClosedBy::Local, 0, text()};
    case Kind::Transport:
      return {ClosedBy::Transport, code, text()};
    case Kind::IdleTimeout:
    case Kind::HandshakeTimeout:
      return {ClosedBy::Transport, 0, text()};
  }
  return {};
}

}  // namespace quic_detail

void quic_feed_datagram(const EndpointPtr& endpoint, std::span<const std::uint8_t> bytes,
                        std::string_view from) {
  using namespace quic_detail;
  auto* impl = dynamic_cast<QuicEndpointImpl*>(endpoint.get());
  auto peer = platform::parse_sock_addr(from);
  if (impl == nullptr || !peer) throw std::invalid_argument("not a QUIC endpoint or address");
  std::promise<void> handled;
  asio::post(impl->core_->strand, [&, core = impl->core_] {
    const std::vector<std::uint8_t> copy(bytes.begin(), bytes.end());
    EndpointCore::Touched touched;
    if (!core->closed) core->handle_datagram({copy, *peer, core->socket.bound()}, touched);
    core->flush_touched(touched);
    handled.set_value();
  });
  handled.get_future().wait();
}

std::optional<QuicPathStats> quic_path_stats(const ConnectionPtr& conn) {
  using namespace quic_detail;
  auto* impl = dynamic_cast<QuicConnection*>(conn.get());
  if (impl == nullptr) return std::nullopt;
  std::promise<std::optional<QuicPathStats>> read;
  asio::post(impl->core_->strand, [&, core = impl->core_] {
    if (core->conn == nullptr || !core->usable()) {
      read.set_value(std::nullopt);
      return;
    }
    ngtcp2_conn_stat st;
    ngtcp2_conn_get_conn_stat(core->conn, &st);
    constexpr double kPerMs = 1e6;  // the library counts nanoseconds
    read.set_value(QuicPathStats{static_cast<double>(st.smoothed_rtt) / kPerMs,
                                 static_cast<double>(st.min_rtt) / kPerMs,
                                 static_cast<double>(st.latest_rtt) / kPerMs, st.cwnd,
                                 st.bytes_in_flight, core->largest_data_datagram});
  });
  return read.get_future().get();
}

EndpointResult<EndpointPtr> bind_quic_endpoint(asio::any_io_executor executor,
                                               const store::SigningKey& key,
                                               EndpointOptions options, QuicTuning tuning) {
  using namespace quic_detail;
  if (options.bind_addrs.size() > 1)
    return std::unexpected(
        EndpointError::bind("one bind address only: one socket serves both IP versions"));
  const std::string where =
      options.bind_addrs.empty() ? std::string(kDefaultQuicBind) : options.bind_addrs.front();
  auto addr = platform::parse_sock_addr(where);
  if (!addr) return std::unexpected(EndpointError::bind(addr.error().text()));
  store::KeyBytes secret = store::signing_key_bytes(key);
  auto identity = TlsIdentity::from_seed(secret, tuning.presented_key);
  sodium_memzero(secret.data(), secret.size());
  if (!identity) return std::unexpected(EndpointError::bind(identity.error().text()));
  auto socket = platform::UdpSocket::bind(*addr, kSocketBuffer);
  if (!socket) return std::unexpected(EndpointError::bind(socket.error().text()));
  QuicSettings settings;
  static_cast<QuicTuning&>(settings) = std::move(tuning);
  settings.protocols = std::move(options.accept_protocols);
  settings.handshake_bound = options.handshake_bound;
  auto core = std::make_shared<EndpointCore>(executor, std::move(*socket), std::move(*identity),
                                             std::move(settings));
  core->start();
  auto ep = std::make_shared<QuicEndpointImpl>(core, id_of(core->identity.id()), options.lookup);
  if (options.lookup) {
    if (auto st = options.lookup->publish(ep->local_addr()); !st)
      return std::unexpected(EndpointError::bind(st.error().text()));
  }
  return ep;
}

}  // namespace vyr::net
