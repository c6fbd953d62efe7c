#include "broker/broker.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "base/record.h"
#include "base/thread.h"
#include "broker/inject.h"
#include "broker/input.h"
#include "broker/net_requests.h"
#include "proto/base64.h"
#include "proto/codec.h"
#include "proto/msg.h"
#include "proto/transport.h"

namespace vyr::broker {

namespace {

using Clock = std::chrono::steady_clock;

// A connection thread parses frames of up to 16 MiB; the JSON reader keeps its own stack
// of open values on the heap, so the default stack is plenty.
constexpr std::size_t kConnectionStack = kDefaultThreadStack;
// A seat's end writes one frame to one client; the rest go on threads of their own.
constexpr std::size_t kWatcherStack = 64 * 1024;
// How long the accept loop pauses after a failed accept before it tries again: only ever
// reached while the process is short of descriptors or memory.
constexpr std::chrono::milliseconds kAcceptRetryDelay{100};

std::uint64_t micros_since(Clock::time_point start) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count());
}

struct KindHandler {
  std::string_view kind;
  HandlerResult (*handler)(BrokerServer&, Connection&, Json);
};

// Every request kind, tested in this order with an exact, case-sensitive comparison.
constexpr std::array kDispatch{
    KindHandler{"spawn", handle_spawn},
    KindHandler{"subscribe", handle_subscribe},
    KindHandler{"unsubscribe", handle_unsubscribe},
    KindHandler{"input", handle_input},
    KindHandler{"resize", handle_resize},
    KindHandler{"kill", handle_kill},
    KindHandler{"net-status", handle_net_status},
    KindHandler{"net-dial", handle_net_dial},
    KindHandler{"net-dial-loopback", handle_net_dial_loopback},
    KindHandler{"pair-join", handle_pair_join},
    KindHandler{"net-stream-open", handle_net_stream_open},
    KindHandler{"net-stream-send", handle_net_stream_send},
    KindHandler{"net-streams", handle_net_streams},
    KindHandler{"sessions", handle_sessions},
    KindHandler{"endpoint-input", handle_endpoint_input},
    KindHandler{"net-stream-subscribe", handle_net_stream_subscribe},
    KindHandler{"net-presence-subscribe", handle_net_presence_subscribe},
    KindHandler{"brain-restart", handle_brain_restart},
};

// The protocol's catalogue of request kinds lists the same kinds in the same order: a kind
// added to one list and not the other fails the build instead of a request.
constexpr bool dispatch_matches_catalogue() {
  if (kDispatch.size() != std::size(proto::kRequestKinds)) return false;
  for (std::size_t i = 0; i < kDispatch.size(); ++i) {
    if (kDispatch[i].kind != proto::kRequestKinds[i].kind) return false;
  }
  return true;
}
static_assert(dispatch_matches_catalogue(), "kDispatch and proto::kRequestKinds differ");

bool traced_read_kind(std::string_view kind) {
  return kind == "subscribe" || kind == "net-stream-subscribe" || kind == "endpoint-input";
}

void dispatch(BrokerServer& broker, Connection& conn, proto::Envelope envelope) {
  for (const KindHandler& entry : kDispatch) {
    if (entry.kind != envelope.kind) continue;
    if (auto result = entry.handler(broker, conn, std::move(envelope.payload)); !result) {
      send_error(*conn.sink, result.error());
    }
    return;
  }
  send_error(*conn.sink, proto::unknown_command_message(envelope.kind));
}

// Reads and dispatches frames until one cannot be read: the end of the stream, a half-close,
// or a malformed or oversized frame.
void serve_requests(BrokerServer& broker, Connection& conn, platform::RecvHalf& receive,
                    bool tracing) {
  for (;;) {
    auto envelope = proto::read_ipc_frame(receive);
    if (!envelope) return;
    if (tracing && traced_read_kind(envelope->kind)) {
      trace_line("WEDGE_TRACE conn_read kind={} drain_appends_at_read={}", envelope->kind,
                 drained_chunks());
    }
    dispatch(broker, conn, std::move(*envelope));
  }
}

// Detaches the connection from every seat and stream it was attached to. Its pumps write
// what is already queued for it and then let go of its stream.
void clean_up(BrokerServer& broker, Connection& conn) {
  {
    auto table = lock_or_die(broker.sessions(), "session table");
    for (std::uint64_t id : conn.session_ids) {
      auto it = table->find(id);
      if (it == table->end()) continue;
      auto log = lock_or_die(*it->second.log, "output log");
      log->detach(*conn.sink);
    }
  }
  if (NetHost* net = broker.net()) {
    for (std::uint64_t stream : conn.stream_ids) net->unsubscribe_stream(stream, *conn.sink);
    if (conn.presence) net->unsubscribe_presence(*conn.sink);
  }
}

// Announces a seat's exit to one client. Runs on its own short thread for every client
// but one, so a client that stopped reading delays nobody's announcement but its own.
void announce_exit(const std::vector<ConnRef>& sinks, const Frame& frame) {
  for (std::size_t i = 1; i < sinks.size(); ++i) {
    auto started = start_thread(
        "vyr-exit-announce", [sink = sinks[i], frame] { sink->write(frame); }, kWatcherStack);
    if (!started) sinks[i]->write(frame);
  }
  if (!sinks.empty()) sinks.front()->write(frame);
}

// The end of a seat, which needs both its child's exit and its place in the table (or the
// spawn handler's giving up on it): whichever comes second starts `finish` on a thread of
// its own, as the removal may wait on a translator's shutdown and the announcement on
// clients.
class SeatEnd : public std::enable_shared_from_this<SeatEnd> {
 public:
  SeatEnd(std::uint64_t session_id, SharedLog log, std::shared_ptr<SessionTable> table,
          std::shared_ptr<EffectJournal> journal)
      : session_id_(session_id),
        log_(std::move(log)),
        table_(std::move(table)),
        journal_(std::move(journal)) {}

  // On the exit watcher's thread: must not wait.
  void exited(Result<std::uint32_t> status) {
    {
      std::lock_guard held(lock_);
      status_ = std::move(status);
      if (!inserted_) return;
    }
    start_finish();
  }

  // Once the seat is in the table or never will be; only the first call counts.
  void inserted() {
    {
      std::lock_guard held(lock_);
      if (std::exchange(inserted_, true) || !status_) return;
    }
    start_finish();
  }

 private:
  void start_finish() {
    auto started = start_thread(
        "vyr-seat-end", [self = shared_from_this()] { self->finish(); }, kWatcherStack);
    // Without a thread the seat still ends, on the thread that got here.
    if (!started) finish();
  }

  void finish() {
    // Both are set by now and never change again.
    const Result<std::uint32_t> status = [&] {
      std::lock_guard held(lock_);
      return *status_;
    }();
    std::vector<ConnRef> sinks;
    Frame exit_frame;
    if (status) {
      // The exit code is the child's unsigned status read as signed: a status with the top
      // bit set comes out negative.
      exit_frame = Frame::of(proto::exit_envelope(
          session_id_, static_cast<std::int32_t>(static_cast<std::uint32_t>(*status))));
      auto held = lock_or_die(*log_, "output log");
      sinks = held->subscriber_sinks();
    }
    // The seat leaves the table before anyone is told, so a client that has read "exit"
    // never finds the seat again; and no client, however stuck, holds up its removal.
    std::optional<SessionEntry> gone;
    {
      auto held = lock_or_die(*table_, "session table");
      if (auto it = held->find(session_id_); it != held->end()) {
        gone = std::move(it->second);
        held->erase(it);
      }
    }
    gone.reset();  // a translator's shutdown may wait: never under the table's lock
    journal_->forget_pty_keys(session_id_);
    if (status) announce_exit(sinks, exit_frame);
  }

  const std::uint64_t session_id_;
  const SharedLog log_;
  const std::shared_ptr<SessionTable> table_;
  const std::shared_ptr<EffectJournal> journal_;
  std::mutex lock_;  // guards inserted_ and status_
  bool inserted_ = false;
  std::optional<Result<std::uint32_t>> status_;
};

// Tells the seat's end that the spawn handler is done with the table, however it leaves.
class InsertedOnExit {
 public:
  explicit InsertedOnExit(std::shared_ptr<SeatEnd> end) : end_(std::move(end)) {}
  ~InsertedOnExit() { end_->inserted(); }
  InsertedOnExit(const InsertedOnExit&) = delete;
  InsertedOnExit& operator=(const InsertedOnExit&) = delete;

 private:
  std::shared_ptr<SeatEnd> end_;
};

std::string no_such_session(std::uint64_t id) {
  return fmt::format("no such session {}", id);
}

bool in_table(BrokerServer& broker, std::uint64_t session_id) {
  auto table = lock_or_die(broker.sessions(), "session table");
  return table->contains(session_id);
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Binding and serving

BrokerServer::BrokerServer(platform::LocalListener listener, std::shared_ptr<EffectJournal> journal,
                           std::shared_ptr<NetHost> net, std::size_t ring_capacity)
    : listener_(std::move(listener)),
      sessions_(std::make_shared<SessionTable>()),
      journal_(std::move(journal)),
      ring_capacity_(ring_capacity),
      net_(std::move(net)) {}

Result<std::shared_ptr<BrokerServer>> BrokerServer::bind(std::string_view name,
                                                         const std::filesystem::path& journal_path,
                                                         std::shared_ptr<NetHost> net) {
  return bind_with_capacity(name, journal_path, std::move(net), kDefaultRingCapacity);
}

Result<std::shared_ptr<BrokerServer>> BrokerServer::bind_with_capacity(
    std::string_view name, const std::filesystem::path& journal_path, std::shared_ptr<NetHost> net,
    std::size_t ring_capacity) {
  auto listener = proto::bind_listener(name);
  if (!listener) return std::unexpected(listener.error());
  auto journal = EffectJournal::open(journal_path);
  if (!journal) return std::unexpected(journal.error());  // the listener closes again
  return std::make_shared<BrokerServer>(std::move(*listener), std::move(*journal), std::move(net),
                                        ring_capacity);
}

IoError BrokerServer::serve(std::shared_ptr<BrokerServer> self) {
  for (;;) {
    auto stream = self->listener_.accept();
    if (!stream) {
      if (self->stopped_.load(std::memory_order_acquire)) return stream.error();
      // Out of descriptors or memory, perhaps because of a flood of clients: a shortage of
      // the moment must not leave the broker deaf for good. Try again once clients left.
      std::this_thread::sleep_for(kAcceptRetryDelay);
      continue;
    }
    auto shared = std::make_shared<platform::LocalStream>(std::move(*stream));
    auto started = start_thread(
        "vyr-conn", [self, shared] { handle_connection(self, std::move(*shared)); },
        kConnectionStack);
    // Without a thread this one client goes unserved (its stream closes with `shared`);
    // the broker goes on accepting the next.
    (void)started;
  }
}

void BrokerServer::stop_accepting() noexcept {
  stopped_.store(true, std::memory_order_release);
  listener_.shutdown();
}

void handle_connection(std::shared_ptr<BrokerServer> broker, platform::LocalStream stream) {
  auto [receive, send] = std::move(stream).split();
  Connection conn{.sink = std::make_shared<ConnSink>(std::move(send))};
  const bool tracing = wedge_trace_enabled();
  if (tracing) trace_line("WEDGE_TRACE conn_open drain_appends={}", drained_chunks());
  if (!proto::expect_hello(receive, proto::Role::Brain)) return;
  if (tracing) trace_line("WEDGE_TRACE conn_hello drain_appends={}", drained_chunks());
  try {
    serve_requests(*broker, conn, receive, tracing);
  } catch (...) {
    // A broken invariant ends this thread, but never leaves the connection attached to
    // seats and streams it no longer serves.
    clean_up(*broker, conn);
    throw;
  }
  // The stream is not shut here: the pumps still write what was queued for this client
  // (a client that half-closed reads on), and the socket closes when the last of them
  // lets go of it. One that does not read is cut off by the write bound.
  clean_up(*broker, conn);
}

// ---------------------------------------------------------------------------------------
// "sessions" and "brain-restart"

HandlerResult handle_sessions(BrokerServer& broker, Connection& conn, Json) {
  struct Taken {
    std::uint64_t id;
    std::string endpoint;
    SharedLog log;
  };
  std::vector<Taken> taken;
  {
    auto table = lock_or_die(broker.sessions(), "session table");
    taken.reserve(table->size());
    for (const auto& [id, entry] : *table) taken.push_back({id, entry.endpoint, entry.log});
  }
  std::vector<proto::SessionInfo> infos;
  infos.reserve(taken.size());
  for (auto& seat : taken) {
    auto log = lock_or_die(*seat.log, "output log");
    infos.push_back(proto::SessionInfo{.session_id = seat.id,
                                       .endpoint = std::move(seat.endpoint),
                                       .resume_seq = log->resume_seq(),
                                       .controller_by = log->controller_by()});
  }
  send_envelope(*conn.sink, proto::record_envelope(proto::SessionsReply{std::move(infos)}));
  return {};
}

HandlerResult handle_brain_restart(BrokerServer& broker, Connection& conn, Json) {
  bool honored = false;
  if (const auto& flag = broker.brain_restart()) {
    flag->store(true, std::memory_order_seq_cst);
    honored = true;
  }
  send_envelope(*conn.sink, proto::record_envelope(proto::BrainRestarted{honored}));
  return {};
}

// ---------------------------------------------------------------------------------------
// Seats: spawn, kill, resize

HandlerResult handle_spawn(BrokerServer& broker, Connection& conn, Json payload) {
  auto req = proto::decode_request<proto::SpawnReq>(std::move(payload));
  if (!req) return std::unexpected(std::move(req.error()));
  std::vector<std::pair<std::string, std::string>> env(req->env.begin(), req->env.end());
  auto spawned = term::spawn_program(req->program, req->args, term::pty_size(req->rows, req->cols),
                                     req->cwd, env);
  if (!spawned) return std::unexpected(fmt::format("spawn failed: {}", spawned.error().text()));
  auto pty = std::make_shared<term::PtySession>(std::move(*spawned));
  const std::uint64_t id = broker.take_session_id();
  std::optional<std::uint32_t> pid = pty->pid();
  // From here on a seat that cannot be set up whole is ended: nothing would ever announce
  // its exit or take it out of the table.
  auto abandon = [&pty](std::string text) -> HandlerResult {
    pty->kill();
    return std::unexpected(std::move(text));
  };
  auto input = InputWriter::create(pty, req->endpoint);
  if (!input) return abandon(fmt::format("input writer failed: {}", input.error().text()));
  SharedLog log = make_output_log(id, broker.ring_capacity(), req->endpoint, req->rows, req->cols);
  {
    auto held = lock_or_die(*log, "output log");
    held->set_controller(conn.sink, std::nullopt, 0);
  }
  auto reader =
      term::attach_reader(*pty, DrainSink(log, id), (*input)->cursor_replies(), pump_waker(log));
  if (!reader) return abandon(fmt::format("drain failed: {}", reader.error().text()));

  auto end = std::make_shared<SeatEnd>(id, log, broker.shared_sessions(), broker.shared_journal());
  InsertedOnExit inserted(end);
  auto watch =
      pty->watch_exit([end](Result<std::uint32_t> status) { end->exited(std::move(status)); });
  if (!watch) return abandon(fmt::format("exit watcher failed: {}", watch.error().text()));
  // The watch runs until the child ends, whatever becomes of the seat.
  watch->release();

  // A translator that cannot start costs the seat its translation, not its spawn.
  std::shared_ptr<InjectHandle> inject;
  if (req->translation_binary)
    inject = attach_translator(req->endpoint, *input, *req->translation_binary);

  {
    auto table = lock_or_die(broker.sessions(), "session table");
    table->emplace(id, SessionEntry{.pty = pty,
                                    .input = std::move(*input),
                                    .reader = std::move(*reader),
                                    .log = log,
                                    .endpoint = req->endpoint,
                                    .inject = std::move(inject)});
  }
  // Before the reply: a spawner that stopped reading must not hold up its seat's removal.
  end->inserted();
  send_envelope(*conn.sink, proto::record_envelope(proto::Spawned{id, pid}));
  conn.session_ids.push_back(id);
  return {};
}

HandlerResult handle_kill(BrokerServer& broker, Connection&, Json payload) {
  auto req = proto::decode_request<proto::KillReq>(std::move(payload));
  if (!req) return std::unexpected(std::move(req.error()));
  auto table = lock_or_die(broker.sessions(), "session table");
  auto it = table->find(req->session_id);
  if (it == table->end()) return std::unexpected(no_such_session(req->session_id));
  it->second.pty->kill();
  return {};
}

HandlerResult handle_resize(BrokerServer& broker, Connection& conn, Json payload) {
  auto req = proto::decode_request<proto::ResizeReq>(std::move(payload));
  if (!req) return std::unexpected(std::move(req.error()));
  std::shared_ptr<term::PtySession> pty;
  SharedLog log;
  {
    auto table = lock_or_die(broker.sessions(), "session table");
    auto it = table->find(req->session_id);
    if (it == table->end()) return std::unexpected(no_such_session(req->session_id));
    pty = it->second.pty;
    log = it->second.log;
  }
  {
    auto held = lock_or_die(*log, "output log");
    if (!held->is_controller(*conn.sink)) {
      return std::unexpected(std::string(
          "resize is controller-exclusive: only the interactive controller may resize"));
    }
  }
  if (auto resized = pty->resize(term::pty_size(req->rows, req->cols)); !resized) {
    return std::unexpected(fmt::format("resize failed: {}", resized.error().text()));
  }
  auto held = lock_or_die(*log, "output log");
  held->resize(req->rows, req->cols);
  return {};
}

// ---------------------------------------------------------------------------------------
// Subscribe and unsubscribe

HandlerResult handle_subscribe(BrokerServer& broker, Connection& conn, Json payload) {
  auto req = proto::decode_request<proto::SubscribeReq>(std::move(payload));
  if (!req) return std::unexpected(std::move(req.error()));
  const bool tracing = wedge_trace_enabled();
  auto start = Clock::now();
  SharedLog log;
  {
    auto table = lock_or_die(broker.sessions(), "session table");
    if (tracing) {
      trace_line("WEDGE_TRACE subscribe sid={} sessions_lock_wait_us={}", req->session_id,
                 micros_since(start));
    }
    auto it = table->find(req->session_id);
    if (it == table->end()) return std::unexpected(no_such_session(req->session_id));
    log = it->second.log;
  }
  auto log_start = Clock::now();
  proto::SubscribeOutcome outcome;
  std::uint64_t log_wait_us = 0;
  Clock::time_point resolve_start;
  {
    auto held = lock_or_die(*log, "output log");
    log_wait_us = micros_since(log_start);
    resolve_start = Clock::now();
    outcome = held->attach(conn.sink, req->from_seq, req->intent, req->by);
  }
  if (tracing) {
    trace_line(
        "WEDGE_TRACE subscribe sid={} log_lock_wait_us={} resolve_us={} "
        "drain_appends_so_far={}",
        req->session_id, log_wait_us, micros_since(resolve_start), drained_chunks());
  }
  auto reply_start = Clock::now();
  send_envelope(*conn.sink, proto::subscribed_envelope(req->session_id, outcome));
  if (tracing) {
    trace_line("WEDGE_TRACE subscribe sid={} reply_send_us={}", req->session_id,
               micros_since(reply_start));
  }
  conn.session_ids.push_back(req->session_id);
  return {};
}

HandlerResult handle_unsubscribe(BrokerServer& broker, Connection& conn, Json payload) {
  auto req = proto::decode_request<proto::UnsubscribeReq>(std::move(payload));
  if (!req) return std::unexpected(std::move(req.error()));
  SharedLog log;
  {
    auto table = lock_or_die(broker.sessions(), "session table");
    auto it = table->find(req->session_id);
    if (it == table->end()) {
      stderr_line("DBG unsubscribe: no session {}", req->session_id);
      return {};
    }
    log = it->second.log;
  }
  auto held = lock_or_die(*log, "output log");
  held->detach(*conn.sink);
  return {};
}

// ---------------------------------------------------------------------------------------
// Input

HandlerResult handle_input(BrokerServer& broker, Connection& conn, Json payload) {
  auto req = proto::decode_request<proto::InputReq>(std::move(payload));
  if (!req) return std::unexpected(std::move(req.error()));
  auto bytes = proto::decode_b64(req->data_b64);
  if (!bytes) return std::unexpected(fmt::format("bad input base64: {}", bytes.error().message));
  std::shared_ptr<InputWriter> input;
  std::shared_ptr<InjectHandle> inject;
  {
    auto table = lock_or_die(broker.sessions(), "session table");
    auto it = table->find(req->session_id);
    if (it == table->end()) return std::unexpected(no_such_session(req->session_id));
    input = it->second.input;
    inject = it->second.inject;
  }
  // The translator hears of controller input even when a repeated op id will not run.
  notify_controller_input(inject.get());
  if (!req->op_id) {
    deliver_controller_input(inject.get(), *input, std::move(*bytes));
    return {};
  }
  // Input runs once per (session, op id); the journal keeps these keys in memory only.
  auto run = broker.journal().run(req->session_id, *req->op_id, EffectKind::Pty, [&]() -> Status {
    deliver_controller_input(inject.get(), *input, *bytes);
    return {};
  });
  // The seat may have ended and had its keys forgotten between the lookup above and this
  // run's recording its key: forget again, or the key would stay for the broker's life.
  if (!in_table(broker, req->session_id)) broker.journal().forget_pty_keys(req->session_id);
  if (!run) return std::unexpected(fmt::format("input enqueue failed: {}", run.error().text()));
  if (req->ack) {
    send_envelope(*conn.sink, proto::applied_envelope(req->session_id, *req->op_id,
                                                      *run == RunOutcome::AppliedNow));
  }
  return {};
}

HandlerResult handle_endpoint_input(BrokerServer& broker, Connection& conn, Json payload) {
  auto req = proto::decode_request<proto::EndpointInputReq>(std::move(payload));
  if (!req) return std::unexpected(std::move(req.error()));
  auto bytes = proto::decode_b64(req->data_b64);
  if (!bytes) {
    return std::unexpected(fmt::format("bad endpoint-input base64: {}", bytes.error().message));
  }
  const bool tracing = wedge_trace_enabled();
  if (tracing) {
    trace_line("WEDGE_TRACE inject ENTER endpoint={} drain_appends={}", req->endpoint,
               drained_chunks());
  }
  std::shared_ptr<InputWriter> input;
  std::shared_ptr<InjectHandle> inject;
  {
    auto start = Clock::now();
    auto table = lock_or_die(broker.sessions(), "session table");
    // The first seat carrying the endpoint, in the table's order (ascending ids).
    auto it = std::find_if(table->begin(), table->end(), [&](const auto& entry) {
      return entry.second.endpoint == req->endpoint;
    });
    if (tracing) {
      trace_line(
          "WEDGE_TRACE inject LOCK endpoint={} sessions_lock_wait_us={} sessions_n={} "
          "endpoint_present={}",
          req->endpoint, micros_since(start), table->size(), it != table->end());
    }
    if (it != table->end()) {
      input = it->second.input;
      inject = it->second.inject;
    }
  }
  if (!input) {
    if (tracing) {
      trace_line(
          "WEDGE_TRACE inject ACK delivered=false endpoint={} (None-branch: endpoint NOT "
          "resolved → registration/visibility race or reaped)",
          req->endpoint);
    }
    send_envelope(*conn.sink, proto::endpoint_injected_envelope(req->endpoint, false));
    return {};
  }
  deliver_endpoint_input(req->endpoint, inject.get(), *input, std::move(*bytes));
  send_envelope(*conn.sink, proto::endpoint_injected_envelope(req->endpoint, true));
  return {};
}

}  // namespace vyr::broker
