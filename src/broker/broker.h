// The session broker: the bound socket, the session table, one thread per client
// connection and the dispatch of every request kind.
//
// Threads: the accept loop; per connection one thread that reads frames and runs the
// handlers; per seat an input writer, the output reader and one pump per attached client
// (pump.h); one exit watcher for every seat (platform/exit_watch.h), and a short thread per
// seat that ends. All are detached; none is ever joined. The input writer and the pumps
// give their threads back while they have nothing to do and get new ones with their next
// work (input.h, pump.h), so an idle seat keeps only its reader.
//
// Lock order, where two are held at once:
//   session table  ->  a seat's output log  ->  the seat's `.info.lock`
// The table and a log are held together only by a connection's clean-up. A connection's
// send lock (`ConnSink`) is never taken while the table or a log is held: replies are
// written after both are released, and the exit announcement copies its list of
// connections out of the log before it writes.
//
// A seat leaves the table only once its child has ended, and never before the spawn
// handler has put it in: whichever of the two comes second starts the seat's end (the
// removal and the announcement) on a thread of its own, so neither the exit watcher nor
// the spawn handler ever waits on a client or a translator. Once it has left, and before
// its exit is announced, the journal forgets the seat's input keys: they could only ever
// be asked for by input to the seat, which is refused from then on. The journal's lock is
// taken only after the table's is released.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

#include "base/breakable_lock.h"
#include "base/io_error.h"
#include "broker/effect.h"
#include "broker/net_api.h"
#include "broker/output_log.h"
#include "broker/send.h"
#include "platform/local_socket.h"
#include "term/pty.h"
#include "term/reader.h"

namespace vyr::broker {

class InputWriter;
struct InjectHandle;

// A seat in the session table.
struct SessionEntry {
  std::shared_ptr<term::PtySession> pty;
  std::shared_ptr<InputWriter> input;
  term::ReaderHandle reader;
  SharedLog log;
  std::string endpoint;
  std::shared_ptr<InjectHandle> inject;  // none without a translator
};

using SessionMap = std::map<std::uint64_t, SessionEntry>;
using SessionTable = BreakableLock<SessionMap>;

// What one connection's thread remembers about its client.
struct Connection {
  ConnRef sink;
  // Every seat this client spawned or subscribed to, in order; never shortened, so an id
  // may appear twice. Detached from each when the connection ends.
  std::vector<std::uint64_t> session_ids;
  std::vector<std::uint64_t> stream_ids;
  bool presence = false;
};

class BrokerServer {
 public:
  // Binds the socket and opens the effect journal; `net` may be null (no networking).
  static Result<std::shared_ptr<BrokerServer>> bind(std::string_view name,
                                                    const std::filesystem::path& journal_path,
                                                    std::shared_ptr<NetHost> net);
  static Result<std::shared_ptr<BrokerServer>> bind_with_capacity(
      std::string_view name, const std::filesystem::path& journal_path,
      std::shared_ptr<NetHost> net, std::size_t ring_capacity);

  // The accept loop: one detached thread per client. A failed accept is tried again after a
  // pause (a shortage of descriptors must not end accepting for good); returns only after
  // `stop_accepting`, with the error of the refused accept.
  static IoError serve(std::shared_ptr<BrokerServer> self);
  // Makes `serve` return and accept nothing more; connections already open carry on.
  void stop_accepting() noexcept;

  const std::string& socket_path() const { return listener_.path(); }
  std::size_t ring_capacity() const { return ring_capacity_; }
  SessionTable& sessions() { return *sessions_; }
  const std::shared_ptr<SessionTable>& shared_sessions() const { return sessions_; }
  NetHost* net() const { return net_.get(); }
  EffectJournal& journal() const { return *journal_; }
  const std::shared_ptr<EffectJournal>& shared_journal() const { return journal_; }
  std::uint64_t take_session_id() {
    return next_session_id_.fetch_add(1, std::memory_order_relaxed);
  }
  // The brain-restart flag: nothing in this system hands one over, so it stays empty.
  const std::shared_ptr<std::atomic<bool>>& brain_restart() const { return brain_restart_; }

  BrokerServer(platform::LocalListener listener, std::shared_ptr<EffectJournal> journal,
               std::shared_ptr<NetHost> net, std::size_t ring_capacity);

 private:
  platform::LocalListener listener_;
  std::shared_ptr<SessionTable> sessions_;
  std::shared_ptr<EffectJournal> journal_;
  std::atomic<std::uint64_t> next_session_id_{1};
  std::size_t ring_capacity_;
  std::shared_ptr<NetHost> net_;
  std::shared_ptr<std::atomic<bool>> brain_restart_;
  std::atomic<bool> stopped_{false};
};

// What a handler gives back to the dispatcher: nothing, or the text of an "error" event.
using HandlerResult = std::expected<void, std::string>;

// Serves one accepted client until its stream ends, then cleans up after it.
void handle_connection(std::shared_ptr<BrokerServer> broker, platform::LocalStream stream);

// The handlers of the seat requests; each runs on its connection's thread.
HandlerResult handle_spawn(BrokerServer& broker, Connection& conn, Json payload);
HandlerResult handle_kill(BrokerServer& broker, Connection& conn, Json payload);
HandlerResult handle_resize(BrokerServer& broker, Connection& conn, Json payload);
HandlerResult handle_subscribe(BrokerServer& broker, Connection& conn, Json payload);
HandlerResult handle_unsubscribe(BrokerServer& broker, Connection& conn, Json payload);
HandlerResult handle_input(BrokerServer& broker, Connection& conn, Json payload);
HandlerResult handle_endpoint_input(BrokerServer& broker, Connection& conn, Json payload);
HandlerResult handle_sessions(BrokerServer& broker, Connection& conn, Json payload);
HandlerResult handle_brain_restart(BrokerServer& broker, Connection& conn, Json payload);

}  // namespace vyr::broker
