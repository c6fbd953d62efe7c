#include "nethost/nethost.h"

#include <exception>
#include <future>
#include <memory>
#include <span>
#include <stdexcept>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <asio/this_coro.hpp>

#include "broker/output_log.h"
#include "broker/send.h"
#include "net/membership.h"
#include "net/seedproofx.h"
#include "nethost/node_key.h"
#include "store/epoch.h"
#include "store/machineid.h"

namespace vyr::nethost {

namespace {

using std::chrono::milliseconds;

constexpr std::string_view kIdentityFolder = "identity";

IoError other(std::string message) {
  return IoError::make(ErrorKind::Other, std::move(message));
}

std::uint64_t elapsed_us(std::chrono::steady_clock::time_point since) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                        std::chrono::steady_clock::now() - since)
                                        .count());
}

// Whether the bound around the running task has given up on it. Checked right before a
// registration: the bound decides on the same strand, so once this says no, the bound can
// no longer report a failure for work that then registers.
Task<bool> abandoned() {
  asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  co_return state.cancelled() != asio::cancellation_type::none;
}

void spawn(const std::shared_ptr<NetShared>& shared, Task<void> task, std::string name) {
  spawn_detached(shared->executor, std::move(task), std::move(name));
}

// ---- tasks ---------------------------------------------------------------------------

// Appends what `recv` carries to `log` until the stream ends or fails.
Task<void> read_into_log(StreamReceiver& recv, SharedStreamLog& log) {
  std::vector<std::uint8_t> buffer(kReadChunkBytes);
  for (;;) {
    Result<std::size_t> got = std::size_t{0};
    if (auto* quic = std::get_if<std::unique_ptr<net::RecvStream>>(&recv)) {
      auto op = (*quic)->read_some(buffer);
      got = co_await std::move(op);
    } else {
      auto op = std::get<PipeReader>(recv).read_some(buffer);
      got = co_await std::move(op);
    }
    // A read error ends the stream for the subscriber just as a clean end does.
    if (!got || *got == 0) co_return;
    stream_log_append_timed(log, std::as_bytes(std::span(buffer.data(), *got)));
  }
}

// Holds its stream's entry weakly: an entry leaves the table only once the stream has ended,
// which this task's end is part of. The tables too: a loopback stream's reader waits on a
// pipe whose writer the tables hold, so a strong hold would keep both alive for good once
// the host goes. However the reading ends, thrown out of included, the log is finished: a
// subscriber always gets the end, and the stream can end; what was thrown is then reported.
Task<void> stream_reader_task(StreamReceiver recv, std::weak_ptr<NetShared> shared,
                              std::uint64_t stream_id, std::shared_ptr<SharedStreamLog> log,
                              std::weak_ptr<StreamEntry> entry) {
  std::exception_ptr thrown;
  try {
    auto reading = read_into_log(recv, *log);
    co_await std::move(reading);
  } catch (...) {
    thrown = std::current_exception();
  }
  log->lock()->finish();
  auto tables = shared.lock();
  auto held = entry.lock();
  if (tables && held) NetHost::note_if_ended(tables, stream_id, held);
  if (thrown) std::rethrow_exception(thrown);
}

// Every stream the peer opens is registered: the endpoint's stream credit, which comes back
// as streams end, is what bounds how many the peer has open at once.
Task<void> accept_streams_task(net::ConnectionPtr connection, std::shared_ptr<NetShared> shared,
                               std::string remote_id_hex, std::uint64_t conn_id,
                               std::shared_ptr<const ConnLife> life) {
  for (;;) {
    auto op = net::accept_bidirectional(connection);
    Result<net::BiStream> stream = co_await std::move(op);
    if (!stream) co_return;
    NetHost::register_stream(shared, conn_id, remote_id_hex, life, std::move(stream->send),
                             std::move(stream->recv), false);
  }
}

Task<void> close_watch_task(net::ConnectionPtr connection, std::shared_ptr<NetShared> shared,
                            std::string remote_id_hex, std::uint64_t conn_id,
                            std::shared_ptr<ConnLife> life) {
  auto op = connection->closed();
  (void)co_await std::move(op);
  connection.reset();
  life->closed = true;
  lock_or_die(shared->conns, "conns")->erase(conn_id);
  lock_or_die(shared->presence, "presence")->emit(kDisconnected, conn_id, remote_id_hex);
  // Its streams whose receiving had ended before have ended now.
  std::vector<std::pair<std::uint64_t, std::shared_ptr<StreamEntry>>> of_conn;
  {
    auto streams = lock_or_die(shared->streams, "streams");
    for (const auto& [id, entry] : *streams) {
      if (entry->conn_id == conn_id && entry->conn_life == life) of_conn.emplace_back(id, entry);
    }
  }
  for (const auto& [id, entry] : of_conn) NetHost::note_if_ended(shared, id, entry);
}

// What a dial carries from the broker thread into its task.
struct DialState {
  net::EndpointPtr endpoint;
  std::shared_ptr<NetShared> shared;
  net::EndpointAddr target;
  store::VerifyingKey own_key;
  std::shared_ptr<net::MembershipProvider> membership;
  std::optional<net::MeshSyncHooks> hooks;
  Json own_addr;
};

// The verified subnets of a new connection, or none when the peer proved no membership.
Task<std::optional<net::SubnetSet>> prove(net::ConnectionPtr connection,
                                          store::VerifyingKey own_key, net::SeedProofRole role,
                                          std::shared_ptr<net::MembershipProvider> membership,
                                          std::optional<net::MeshSyncHooks> hooks, Json own_addr) {
  if (!membership) co_return net::SubnetSet{};
  std::vector<net::SubnetSecret> local = (*membership)();
  auto op = net::seedproof_exchange(std::move(connection), own_key, role, std::move(local),
                                    std::move(hooks), std::move(own_addr));
  co_return co_await std::move(op);
}

Task<Result<broker::DialedConn>> dial_task(DialState state) {
  auto connect = net::connect_mesh(state.endpoint, std::move(state.target));
  net::EndpointResult<net::ConnectionPtr> connected = co_await std::move(connect);
  if (!connected) co_return std::unexpected(other(connected.error().text()));
  net::ConnectionPtr connection = std::move(*connected);
  auto exchange =
      prove(connection, state.own_key, net::SeedProofRole::Dialer, std::move(state.membership),
            std::move(state.hooks), std::move(state.own_addr));
  std::optional<net::SubnetSet> verified = co_await std::move(exchange);
  if (!verified) co_return std::unexpected(other(std::string(kSeedProofFailed)));
  auto check = abandoned();
  if (co_await std::move(check)) co_return std::unexpected(other("dial abandoned"));
  co_return NetHost::register_connection(state.shared, std::move(connection), std::move(*verified));
}

Task<Result<std::uint64_t>> open_stream_task(net::ConnectionPtr connection,
                                             std::shared_ptr<NetShared> shared,
                                             std::uint64_t conn_id, std::string remote_id_hex,
                                             std::shared_ptr<const ConnLife> life) {
  // Opening waits on nothing but the peer's stream credit.
  auto op = run_bounded(kStreamCreditWait, net::open_bidirectional(std::move(connection)));
  std::optional<Result<net::BiStream>> stream = co_await std::move(op);
  if (!stream) co_return std::unexpected(other(std::string(kNoStreamCredit)));
  if (!*stream) co_return std::unexpected(other(stream->error().text()));
  auto check = abandoned();
  if (co_await std::move(check)) co_return std::unexpected(other("stream open abandoned"));
  co_return NetHost::register_stream(shared, conn_id, std::move(remote_id_hex), std::move(life),
                                     std::move((*stream)->send), std::move((*stream)->recv),
                                     true);
}

// A send's result: nothing, or the error (a `Result` so the bound can wrap it).
using Sent = Result<std::monostate>;

// Marks, when the task frame that holds it is destroyed, that the task is gone: it finished,
// or its bound cut it off and it left its wait. Only then may its bytes go.
class TaskGone {
 public:
  explicit TaskGone(std::shared_ptr<std::promise<void>> gone) : gone_(std::move(gone)) {}
  TaskGone(TaskGone&& other) noexcept : gone_(std::move(other.gone_)) {}
  TaskGone(const TaskGone&) = delete;
  TaskGone& operator=(const TaskGone&) = delete;
  TaskGone& operator=(TaskGone&&) = delete;
  ~TaskGone() {
    if (gone_) gone_->set_value();
  }

 private:
  std::shared_ptr<std::promise<void>> gone_;
};

std::uint64_t bytes_taken(const StreamSender& half) {
  if (const auto* quic = std::get_if<std::unique_ptr<net::SendStream>>(&half))
    return (*quic)->bytes_taken();
  return std::get<PipeWriter>(half).bytes_taken();
}

// Counts, while a send holds its stream, how many of its bytes reached the stream, whether
// the send ends or is cut off: the count is written when the task's frame goes.
class ReachedCount {
 public:
  ReachedCount(const StreamSender& half, std::uint64_t* reached)
      : half_(half), start_(bytes_taken(half)), reached_(reached) {}
  ReachedCount(const ReachedCount&) = delete;
  ReachedCount& operator=(const ReachedCount&) = delete;
  ~ReachedCount() { *reached_ = bytes_taken(half_) - start_; }

 private:
  const StreamSender& half_;
  const std::uint64_t start_;
  std::uint64_t* reached_;
};

// Writes the caller's `bytes` where they are: the caller keeps them, and reads `reached`,
// only once `gone` is set. With `until_acknowledged` it also waits for the peer's
// acknowledgement of everything written and of the end.
Task<Sent> send_task(std::shared_ptr<StreamEntry> entry, std::span<const std::uint8_t> bytes,
                     bool finish, bool until_acknowledged, std::uint64_t* reached,
                     [[maybe_unused]] TaskGone gone) {
  auto lock = entry->send_lock.lock();
  AsyncMutex::Guard held = co_await std::move(lock);
  const ReachedCount count(entry->send, reached);
  auto* quic = std::get_if<std::unique_ptr<net::SendStream>>(&entry->send);
  if (!bytes.empty()) {
    Status written;
    if (quic) {
      auto op = (*quic)->write_all(bytes);
      written = co_await std::move(op);
    } else {
      auto op = std::get<PipeWriter>(entry->send).write_all(bytes);
      written = co_await std::move(op);
    }
    if (!written) co_return std::unexpected(other(written.error().text()));
  }
  if (finish) {
    Status finished;
    if (quic) {
      auto op = (*quic)->finish();
      finished = co_await std::move(op);
    } else {
      finished = std::get<PipeWriter>(entry->send).finish();
    }
    if (!finished) co_return std::unexpected(other(finished.error().text()));
    entry->send_finished = true;
  }
  // A pipe hands bytes to the reader at once: it has nothing to wait for.
  if (until_acknowledged && quic) {
    auto op = (*quic)->acknowledged();
    Status acked = co_await std::move(op);
    if (!acked) co_return std::unexpected(other(acked.error().text()));
  }
  co_return std::monostate{};
}

// Runs `task` under `bound`; none from the bound becomes the bound's error text.
template <class T>
Task<Result<T>> bounded(milliseconds bound, Task<Result<T>> task) {
  auto op = run_bounded(bound, std::move(task));
  std::optional<Result<T>> result = co_await std::move(op);
  if (!result) co_return std::unexpected(other(bound_exceeded_text(bound)));
  co_return std::move(*result);
}

// ---- accepting mesh connections -------------------------------------------------------

struct AcceptState {
  std::shared_ptr<NetShared> shared;
  store::VerifyingKey own_key;
  std::shared_ptr<net::MembershipProvider> membership;
  std::optional<net::MeshSyncHooks> hooks;
  Json own_addr;
};

Task<Status> accept_task(AcceptState state, net::ConnectionPtr connection) {
  auto exchange =
      prove(connection, state.own_key, net::SeedProofRole::Acceptor, std::move(state.membership),
            std::move(state.hooks), std::move(state.own_addr));
  std::optional<net::SubnetSet> verified = co_await std::move(exchange);
  if (!verified) co_return std::unexpected(other(std::string(kSeedProofFailed)));
  auto check = abandoned();
  if (co_await std::move(check)) co_return std::unexpected(other("accept abandoned"));
  NetHost::register_connection(state.shared, std::move(connection), std::move(*verified));
  co_return Status{};
}

// One incoming connection: proved under the same bound as a dial, so a dialer that goes
// silent cannot pin a task; unproved, it is dropped (and so closed).
Task<void> accept_one(AcceptState state, net::ConnectionPtr connection) {
  milliseconds bound{state.shared->quic_op_bound_ms.load(std::memory_order_relaxed)};
  auto task = accept_task(std::move(state), std::move(connection));
  auto op = run_bounded(bound, std::move(task));
  (void)co_await std::move(op);
}

Task<void> accept_loop(net::EndpointPtr endpoint, AcceptState state) {
  for (;;) {
    auto op = endpoint->accept(std::string(net::kMeshProtocol));
    Result<net::ConnectionPtr> connection = co_await std::move(op);
    if (!connection) co_return;  // the endpoint closed
    spawn(state.shared, accept_one(state, std::move(*connection)), "mesh accept");
  }
}

// The roster entry this host sends for itself: its key, name, machine and epoch.
net::StoreSyncConfig store_sync_config(const store::Path& identity, const std::string& own_hex) {
  std::string machine;
  if (auto guid = store::machine_guid()) {
    machine = store::hash_machine_id(*guid);
  } else if (auto persisted = store::persisted_machine_id_at(identity)) {
    machine = store::hash_machine_id(*persisted);
  }
  return net::StoreSyncConfig{
      .subnet_file = identity / "subnet.json",
      .roster_file = identity / "roster.json",
      .own_pubkey_hex = own_hex,
      .own_label = store::host_name().value_or(""),
      .own_machine_id = std::move(machine),
      .own_lease_epoch = store::EpochCounter::load_from(identity / "epoch").value(),
  };
}

}  // namespace

std::string short_duration(milliseconds duration) {
  const auto ms = static_cast<std::uint64_t>(duration.count());
  if (ms == 0) return "0ns";
  if (ms < 1000) return fmt::format("{}ms", ms);
  std::string text = fmt::format("{}", ms / 1000);
  if (std::uint64_t frac = ms % 1000; frac != 0) {
    std::string digits = fmt::format("{:03}", frac);
    while (digits.back() == '0') digits.pop_back();
    text += "." + digits;
  }
  return text + "s";
}

std::string bound_exceeded_text(milliseconds bound) {
  return fmt::format(
      "broker QUIC op exceeded the {} bound (peer unresponsive) — failing as an ordinary "
      "per-peer error",
      short_duration(bound));
}

Result<std::shared_ptr<NetHost>> NetHost::create(NetHostConfig config, EndpointBinder bind) {
  const store::Path identity = config.home / kIdentityFolder;
  auto key = load_or_create_node_key(identity);
  if (!key) return std::unexpected(key.error());

  std::shared_ptr<NetHost> host(new NetHost());
  host->own_key_ = key->verifying_key();
  // The endpoint gets a lane of its own: every packet of every peer passes its strand, which
  // on the pool would move between threads, and would wait behind a pool task held by a
  // slow subscriber's write.
  host->runtime_ = std::make_unique<Runtime>(config.worker_threads, 1);
  host->shared_ = std::make_shared<NetShared>(
      host->runtime_->executor(), config.stream_log_capacity, config.presence_capacity,
      config.ended_chunk_budget, config.max_ended_streams);
  host->set_quic_op_bound(config.quic_op_bound);
  host->unfinished_sends_ = UnfinishedSends(config.max_unfinished_sends);
  host->pair_join_driver_ = pairing_join_driver(identity);
  const std::string own_hex = store::pubkey_hex(*host->own_key_);
  if (config.membership_from_store) {
    host->membership_ =
        std::make_shared<net::MembershipProvider>(net::store_membership(identity / "subnet.json"));
    host->hooks_ = net::store_sync_hooks(store_sync_config(identity, own_hex));
  } else {
    if (config.membership) {
      host->membership_ = std::make_shared<net::MembershipProvider>(std::move(*config.membership));
    }
    host->hooks_ = std::move(config.hooks);
  }

  net::EndpointOptions options{
      .accept_protocols = {std::string(net::kMeshProtocol)},
      .bind_addrs = {config.bind_addr},
      .lookup = config.lookup,
      .handshake_bound = config.handshake_bound,
  };
  // The endpoint's key is the host's own key: a proof names the key the handshake showed.
  auto endpoint = bind(host->runtime_->lane_executor(0), *key, std::move(options));
  if (!endpoint) return std::unexpected(other(endpoint.error().text()));
  host->endpoint_ = std::move(*endpoint);

  AcceptState accept{host->shared_, *host->own_key_, host->membership_, host->hooks_,
                     host->local_addr()};
  spawn(host->shared_, accept_loop(host->endpoint_, std::move(accept)), "mesh accept loop");
  return host;
}

NetHost::~NetHost() {
  // Closing first ends the accept loop and every connection's tasks, and returns once the
  // connections' closes have gone out, so every peer sees this host gone at once; the run
  // time then joins its workers.
  if (endpoint_) endpoint_->close();
}

std::expected<broker::EndpointAddr, std::string> NetHost::decode_addr(const Json& value) const {
  auto addr = net::endpoint_addr_from_json(value);
  if (!addr) return std::unexpected(addr.error().message);
  return broker::EndpointAddr{value};
}

std::string NetHost::node_id_hex() const {
  return net::local_endpoint_id_hex(*endpoint_);
}

Json NetHost::local_addr() const {
  return net::endpoint_addr_to_json(net::local_endpoint_addr(*endpoint_));
}

std::uint64_t NetHost::conn_count() const {
  return lock_or_die(shared_->conns, "conns")->size();
}

milliseconds NetHost::quic_op_bound() const {
  return milliseconds{shared_->quic_op_bound_ms.load(std::memory_order_relaxed)};
}

void NetHost::set_quic_op_bound(milliseconds bound) {
  shared_->quic_op_bound_ms.store(static_cast<std::uint64_t>(bound.count()),
                                  std::memory_order_relaxed);
}

// ---- unfinished sends -----------------------------------------------------------------

std::optional<UnfinishedSends::Progress> UnfinishedSends::find(std::uint64_t op_id) const {
  auto it = by_op_.find(op_id);
  if (it == by_op_.end()) return std::nullopt;
  return it->second.progress;
}

void UnfinishedSends::note(std::uint64_t op_id, Progress progress) {
  forget(op_id);
  by_op_.emplace(op_id, Entry{progress, order_.insert(order_.end(), op_id)});
  while (by_op_.size() > capacity_) forget(order_.front());
}

void UnfinishedSends::forget(std::uint64_t op_id) {
  auto it = by_op_.find(op_id);
  if (it == by_op_.end()) return;
  order_.erase(it->second.place);
  by_op_.erase(it);
}

// ---- registration ----------------------------------------------------------------------

broker::DialedConn NetHost::register_connection(const std::shared_ptr<NetShared>& shared,
                                                net::ConnectionPtr connection,
                                                net::SubnetSet verified) {
  std::string hex = net::endpoint_id_hex(connection->remote_id());
  const std::uint64_t conn_id = shared->next_conn_id.fetch_add(1);
  auto life = std::make_shared<ConnLife>();
  lock_or_die(shared->conns, "conns")
      ->insert_or_assign(conn_id, ConnEntry{hex, connection, std::move(verified), life});
  lock_or_die(shared->presence, "presence")->emit(kConnected, conn_id, hex);
  spawn(shared, accept_streams_task(connection, shared, hex, conn_id, life),
        fmt::format("stream acceptor of conn {}", conn_id));
  spawn(shared, close_watch_task(std::move(connection), shared, hex, conn_id, std::move(life)),
        fmt::format("close watcher of conn {}", conn_id));
  return broker::DialedConn{conn_id, std::move(hex)};
}

std::uint64_t NetHost::register_stream(const std::shared_ptr<NetShared>& shared,
                                       std::uint64_t conn_id, std::string remote_id_hex,
                                       std::shared_ptr<const ConnLife> conn_life,
                                       StreamSender send, StreamReceiver recv, bool initiated_locally) {
  const std::uint64_t stream_id = shared->next_stream_id.fetch_add(1);
  auto log = std::make_shared<SharedStreamLog>(stream_id, shared->stream_log_capacity);
  auto entry = std::make_shared<StreamEntry>(std::move(remote_id_hex), std::move(log), conn_id,
                                             std::move(conn_life), std::move(send),
                                             initiated_locally);
  std::weak_ptr<StreamEntry> weak = entry;
  std::shared_ptr<SharedStreamLog> log_of_reader = entry->log;
  lock_or_die(shared->streams, "streams")->insert_or_assign(stream_id, std::move(entry));
  spawn(shared,
        stream_reader_task(std::move(recv), shared, stream_id, std::move(log_of_reader),
                           std::move(weak)),
        fmt::format("reader of stream {}", stream_id));
  return stream_id;
}

bool StreamEntry::has_ended() const {
  // Whoever ends a direction publishes that and then asks here; reading the receiving side
  // under its log's lock, after the flags, means the last of two ends happening at once
  // always sees the other.
  const bool sending_over = send_finished || (conn_life && conn_life->closed);
  return sending_over && log->lock()->finished();
}

void NetHost::note_if_ended(const std::shared_ptr<NetShared>& shared, std::uint64_t stream_id,
                            const std::shared_ptr<StreamEntry>& entry) {
  if (!entry->has_ended() || entry->counted_ended.exchange(true)) return;
  const std::size_t kept = entry->log->lock()->retained_bytes();
  std::vector<std::shared_ptr<SharedStreamLog>> to_empty;
  std::vector<std::uint64_t> to_forget;
  {
    auto ended = lock_or_die(shared->ended, "ended streams");
    ended->order.push_back(EndedStreams::Ended{stream_id, entry->log, kept});
    ended->kept_bytes += kept;
    while (ended->kept_bytes > shared->ended_chunk_budget &&
           ended->first_keeping < ended->order.size()) {
      EndedStreams::Ended& oldest = ended->order[ended->first_keeping++];
      ended->kept_bytes -= std::exchange(oldest.kept_bytes, 0);
      to_empty.push_back(oldest.log);
    }
    while (ended->order.size() > shared->max_ended_streams) {
      ended->kept_bytes -= ended->order.front().kept_bytes;
      to_forget.push_back(ended->order.front().stream_id);
      ended->order.pop_front();
      if (ended->first_keeping > 0) --ended->first_keeping;
    }
  }
  for (const auto& log : to_empty) log->lock()->drop_retained();
  if (to_forget.empty()) return;
  auto streams = lock_or_die(shared->streams, "streams");
  for (std::uint64_t id : to_forget) streams->erase(id);
}

// ---- waiting operations ----------------------------------------------------------------

Result<broker::DialedConn> NetHost::dial(const broker::EndpointAddr& addr) {
  auto target = net::endpoint_addr_from_json(addr.json);
  if (!target)
    return std::unexpected(IoError::make(ErrorKind::InvalidInput, target.error().message));
  std::optional<net::MeshSyncHooks> hooks;
  {
    std::lock_guard lock(hooks_mutex_);
    hooks = hooks_;
  }
  DialState state{endpoint_,   shared_,          std::move(*target), *own_key_,
                  membership_, std::move(hooks), local_addr()};
  const milliseconds bound = quic_op_bound();
  return block_on(*runtime_, bounded(bound, dial_task(std::move(state))));
}

Result<std::uint64_t> NetHost::open_stream(std::uint64_t conn_id) {
  net::ConnectionPtr connection;
  std::string hex;
  std::shared_ptr<const ConnLife> life;
  {
    auto conns = lock_or_die(shared_->conns, "conns");
    auto it = conns->find(conn_id);
    if (it == conns->end())
      return fail(ErrorKind::NotFound, fmt::format("no such conn {}", conn_id));
    connection = it->second.connection;
    hex = it->second.remote_id_hex;
    life = it->second.life;
  }
  if (!connection) {
    // The loopback connection: a new pipe whose two ends are the two streams of a pair.
    // Nothing here waits on a peer, so no bound applies.
    Pipe pipe = make_pipe();
    register_stream(shared_, conn_id, hex, nullptr, std::move(pipe.b.writer),
                    std::move(pipe.b.reader), false);
    return register_stream(shared_, conn_id, hex, nullptr, std::move(pipe.a.writer),
                           std::move(pipe.a.reader), true);
  }
  const milliseconds bound = quic_op_bound();
  return block_on(*runtime_, bounded(bound, open_stream_task(std::move(connection), shared_,
                                                             conn_id, std::move(hex),
                                                             std::move(life))));
}

Status NetHost::send(std::uint64_t stream_id, std::span<const std::byte> bytes, bool finish,
                     std::optional<std::uint64_t> op_id) {
  std::shared_ptr<StreamEntry> entry;
  {
    auto streams = lock_or_die(shared_->streams, "streams");
    auto it = streams->find(stream_id);
    if (it == streams->end()) {
      return fail(ErrorKind::NotFound, fmt::format("no such stream {}", stream_id));
    }
    entry = it->second;
  }
  std::span<const std::uint8_t> data(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                     bytes.size());
  // A retry of a journalled send goes on where the one before it stopped.
  std::uint64_t already = 0;
  if (op_id) {
    std::lock_guard lock(unfinished_sends_mutex_);
    auto progress = unfinished_sends_.find(*op_id);
    if (progress && progress->stream_id == stream_id)
      already = std::min<std::uint64_t>(progress->reached, data.size());
  }
  data = data.subspan(static_cast<std::size_t>(already));
  auto gone = std::make_shared<std::promise<void>>();
  std::future<void> task_gone = gone->get_future();
  std::uint64_t reached = 0;
  const milliseconds bound = quic_op_bound();
  Sent sent = block_on(*runtime_, bounded(bound, send_task(entry, data, finish, op_id.has_value(),
                                                           &reached, TaskGone(std::move(gone)))));
  // A send its bound cut off is cancelled but may not have left its wait yet, and a wait
  // on the stream may still read `bytes` and write `reached`: the task goes first.
  task_gone.wait();
  if (op_id) {
    std::lock_guard lock(unfinished_sends_mutex_);
    if (sent) {
      unfinished_sends_.forget(*op_id);
    } else {
      unfinished_sends_.note(*op_id, {stream_id, already + reached});
    }
  }
  if (entry->send_finished) note_if_ended(shared_, stream_id, entry);
  if (!sent) return std::unexpected(sent.error());
  return {};
}

std::expected<std::string, broker::PairJoinFailure> NetHost::pair_join(
    const std::string& subnet, const std::string& code,
    const std::optional<broker::EndpointAddr>& responder) {
  std::optional<net::EndpointAddr> addr;
  if (responder) {
    auto decoded = net::endpoint_addr_from_json(responder->json);
    if (!decoded) {
      return std::unexpected(broker::PairJoinFailure{broker::PairJoinClass::Other, std::nullopt,
                                                     decoded.error().message});
    }
    addr = std::move(*decoded);
  }
  return pair_join_driver_(*runtime_, endpoint_, subnet, code, std::move(addr));
}

// ---- table operations ------------------------------------------------------------------

broker::DialedConn NetHost::dial_loopback() {
  std::string hex = store::pubkey_hex(*own_key_);
  std::lock_guard lock(loopback_mutex_);
  if (loopback_conn_) return broker::DialedConn{*loopback_conn_, std::move(hex)};
  const std::uint64_t conn_id = shared_->next_conn_id.fetch_add(1);
  lock_or_die(shared_->conns, "conns")
      ->insert_or_assign(conn_id, ConnEntry{hex, nullptr, net::SubnetSet{}, nullptr});
  loopback_conn_ = conn_id;
  return broker::DialedConn{conn_id, std::move(hex)};
}

void NetHost::record_dial_op(std::uint64_t op_id, std::uint64_t conn_id) {
  std::lock_guard lock(dial_ops_mutex_);
  dial_ops_.insert_or_assign(op_id, conn_id);
}

std::optional<std::uint64_t> NetHost::dialed_conn_for_op(std::uint64_t op_id) const {
  std::lock_guard lock(dial_ops_mutex_);
  auto it = dial_ops_.find(op_id);
  if (it == dial_ops_.end()) return std::nullopt;
  return it->second;
}

void NetHost::record_stream_open_op(std::uint64_t op_id, std::uint64_t stream_id) {
  std::lock_guard lock(stream_open_ops_mutex_);
  stream_open_ops_.insert_or_assign(op_id, stream_id);
}

std::optional<std::uint64_t> NetHost::opened_stream_for_op(std::uint64_t op_id) const {
  std::lock_guard lock(stream_open_ops_mutex_);
  auto it = stream_open_ops_.find(op_id);
  if (it == stream_open_ops_.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> NetHost::remote_id_hex_of(std::uint64_t conn_id) const {
  auto conns = lock_or_die(shared_->conns, "conns");
  auto it = conns->find(conn_id);
  if (it == conns->end()) return std::nullopt;
  return it->second.remote_id_hex;
}

Json NetHost::remote_addr_of(std::uint64_t conn_id) const {
  net::ConnectionPtr connection;
  {
    auto conns = lock_or_die(shared_->conns, "conns");
    auto it = conns->find(conn_id);
    if (it == conns->end() || !it->second.connection) return nullptr;
    connection = it->second.connection;
  }
  net::EndpointAddr addr = net::connection_remote_addr(*connection);
  if (addr.addrs.empty()) return nullptr;
  return net::endpoint_addr_to_json(addr);
}

std::vector<proto::NetStreamInfo> NetHost::list_streams() const {
  std::vector<std::pair<std::uint64_t, std::shared_ptr<StreamEntry>>> entries;
  {
    auto streams = lock_or_die(shared_->streams, "streams");
    entries.assign(streams->begin(), streams->end());
  }
  std::vector<proto::NetStreamInfo> infos;
  infos.reserve(entries.size());
  for (const auto& [stream_id, entry] : entries) {
    // The end is published after the last chunk's count: read in this order, a finished
    // stream is never listed one chunk short.
    const bool finished = entry->log->finished_unlocked();
    infos.push_back(proto::NetStreamInfo{
        .stream_id = stream_id,
        .conn_id = entry->conn_id,
        .remote_id_hex = entry->remote_id_hex,
        .next_seq = entry->log->next_seq_unlocked(),
        .finished = finished,
        .initiated_locally = entry->initiated_locally,
    });
  }
  return infos;
}

Status NetHost::subscribe_stream(std::uint64_t stream_id, ConnRef conn, std::uint64_t from_seq) {
  const bool tracing = broker::wedge_trace_enabled();
  std::shared_ptr<SharedStreamLog> log;
  {
    auto start = std::chrono::steady_clock::now();
    auto streams = lock_or_die(shared_->streams, "streams");
    const std::uint64_t waited = elapsed_us(start);
    auto it = streams->find(stream_id);
    if (it == streams->end()) {
      return fail(ErrorKind::NotFound, fmt::format("no such stream {}", stream_id));
    }
    log = it->second->log;
    if (tracing) {
      broker::trace_line(
          "WEDGE_TRACE subscribe_stream stream={} streams_lock_wait_us={} drain_appends={} "
          "stream_appends={}",
          stream_id, waited, broker::drained_chunks(),
          trace_counters().stream_appends.load(std::memory_order_relaxed));
    }
  }
  auto start = std::chrono::steady_clock::now();
  auto held = log->lock();
  const std::uint64_t waited = elapsed_us(start);
  auto attach_start = std::chrono::steady_clock::now();
  held->attach(std::move(conn), from_seq);
  if (tracing) {
    broker::trace_line(
        "WEDGE_TRACE subscribe_stream stream={} streamlog_log_lock_wait_us={} attach_us={} "
        "stream_append_wait_total_us={} stream_append_wait_max_us={}",
        stream_id, waited, elapsed_us(attach_start),
        trace_counters().stream_append_wait_total_us.load(std::memory_order_relaxed),
        trace_counters().stream_append_wait_max_us.load(std::memory_order_relaxed));
  }
  return {};
}

void NetHost::subscribe_presence(ConnRef conn, std::uint64_t from_seq) {
  lock_or_die(shared_->presence, "presence")->attach(std::move(conn), from_seq);
}

void NetHost::unsubscribe_stream(std::uint64_t stream_id, const ConnSink& conn) {
  std::shared_ptr<SharedStreamLog> log;
  {
    auto streams = lock_or_die(shared_->streams, "streams");
    auto it = streams->find(stream_id);
    if (it == streams->end()) return;
    log = it->second->log;
  }
  log->lock()->detach_if(conn);
}

void NetHost::unsubscribe_presence(const ConnSink& conn) {
  lock_or_die(shared_->presence, "presence")->detach_if(conn);
}

}  // namespace vyr::nethost
