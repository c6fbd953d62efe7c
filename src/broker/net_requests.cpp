/*
 * Serves the network and pairing requests: a handler decodes its payload where it uses one, asks
 * the broker for its host, calls that host on the connection's own thread and writes any reply to
 * the connection's sink. A returned error text stands for a request that produced no reply. Dials,
 * stream opens and sends that carry an operation id pass through the broker's journal first, and
 * the reply then tells whether this very request applied the effect. The two subscribe handlers
 * also note the subscription on the connection, once the host has taken it.
 */
#include "broker/net_requests.h"

#include <chrono>

#include <fmt/format.h>

#include "base/record.h"
#include "broker/broker.h"
#include "broker/effect.h"
#include "broker/output_log.h"
#include "proto/base64.h"
#include "proto/msg.h"

namespace vyr::broker {

namespace {

// The two texts a client meets on a broker bound without a network host; which one
// depends on the kind.
constexpr std::string_view kNetDisabledLong =
    "net disabled: this broker was bound without a network host";
// The stream and presence handlers answer with this text; the dial and pair-join handlers use the
// long one.
constexpr std::string_view kNetDisabled = "net disabled";

std::unexpected<std::string> refuse(std::string_view text) {
  return std::unexpected(std::string(text));
}

// The three journalled network kinds share one space of operation ids.
constexpr std::uint64_t kNetScope = 0;

// Dials at most through the journal, then reads the connection back from the host by operation id
// instead of carrying it out of the closure. A run whose outcome is not `AppliedNow` therefore
// takes the same path and answers with the connection recorded by the earlier run.
HandlerResult journalled_dial(BrokerServer& broker, NetHost& net, Connection& conn,
                              const EndpointAddr& addr, std::uint64_t op_id) {
  auto run = broker.journal().run(kNetScope, op_id, EffectKind::NetDial, [&]() -> Status {
    auto dialed = net.dial(addr);
    if (!dialed) return std::unexpected(dialed.error());
    // Must happen before success is reported: the lookup after the run finds the connection only
    // through this record, and without it a dial that worked would be answered as one no longer
    // held.
    net.record_dial_op(op_id, dialed->conn_id);
    return {};
  });
  if (!run) return std::unexpected(fmt::format("net-dial failed: {}", run.error().text()));
  auto conn_id = net.dialed_conn_for_op(op_id);
  if (!conn_id) {
    // The journal remembers the op from an earlier life of the broker; the host does not.
    return refuse(
        "net-dial op already applied but its connection is no longer held (broker restarted); "
        "retry with a fresh op_id");
  }
  // The host may know the operation and yet no longer hold the connection, so this second lookup
  // can fail by itself.
  auto remote = net.remote_id_hex_of(*conn_id);
  if (!remote) return refuse("dialed connection missing from the conn table");
  send_envelope(*conn.sink,
                proto::net_dialed_envelope(*conn_id, *remote, op_id, *run == RunOutcome::AppliedNow,
                                           net.remote_addr_of(*conn_id)));
  return {};
}

}  // namespace

HandlerResult handle_net_status(BrokerServer& broker, Connection& conn, Json) {
  // These values are the whole answer when no host is bound: the request still succeeds, with
  // networking reported as disabled, where the other handlers refuse.
  proto::NetStatusReply reply{
      .enabled = false, .node_id_hex = std::nullopt, .addr = nullptr, .conn_count = 0};
  if (NetHost* net = broker.net()) {
    reply = proto::NetStatusReply{.enabled = true,
                                  .node_id_hex = net->node_id_hex(),
                                  .addr = net->local_addr(),
                                  .conn_count = net->conn_count()};
  }
  send_envelope(*conn.sink, proto::record_envelope(reply));
  return {};
}

// The address is decoded ahead of both paths, so a malformed one is refused before anything is
// dialed or journalled.
HandlerResult handle_net_dial(BrokerServer& broker, Connection& conn, Json payload) {
  auto req = proto::decode_request<proto::NetDialReq>(std::move(payload));
  if (!req) return std::unexpected(std::move(req.error()));
  NetHost* net = broker.net();
  if (!net) return refuse(kNetDisabledLong);
  auto addr = net->decode_addr(req->addr);
  if (!addr) return std::unexpected(fmt::format("bad net-dial addr: {}", addr.error()));
  // From here on the reply is the journalled path's business; without an operation id nothing is
  // remembered, and a client that repeats the request dials again.
  if (req->op_id) return journalled_dial(broker, *net, conn, *addr, *req->op_id);
  auto dialed = net->dial(*addr);
  if (!dialed) return std::unexpected(dialed.error().text());
  // No journal took part, so the reply has no operation id and its flag is fixed at true: the
  // connection was made by this request.
  send_envelope(*conn.sink,
                proto::net_dialed_envelope(dialed->conn_id, dialed->remote_id_hex, std::nullopt,
                                           true, net->remote_addr_of(dialed->conn_id)));
  return {};
}

// The host's loopback dial returns a plain connection and not a `Result`, so the missing host is
// the one refusal here. The reply carries null for the remote address.
HandlerResult handle_net_dial_loopback(BrokerServer& broker, Connection& conn, Json) {
  NetHost* net = broker.net();
  if (!net) return refuse(kNetDisabledLong);
  auto dialed = net->dial_loopback();
  send_envelope(*conn.sink, proto::net_dialed_envelope(dialed.conn_id, dialed.remote_id_hex,
                                                       std::nullopt, true, nullptr));
  return {};
}

// A join that fails is still an answered request: the client gets a reply with `ok` false and a
// class. Handler errors are kept for an undecodable payload, a missing host and a bad responder
// address.
HandlerResult handle_pair_join(BrokerServer& broker, Connection& conn, Json payload) {
  auto req = proto::decode_request<proto::PairJoinReq>(std::move(payload));
  if (!req) return std::unexpected(std::move(req.error()));
  NetHost* net = broker.net();
  if (!net) return refuse(kNetDisabledLong);
  std::optional<EndpointAddr> responder;
  // An absent field and an explicit JSON null mean the same, and the host is then called without a
  // responder address.
  if (req->responder_addr && !req->responder_addr->is_null()) {
    auto addr = net->decode_addr(*req->responder_addr);
    if (!addr)
      return std::unexpected(fmt::format("bad pair-join responder_addr: {}", addr.error()));
    responder = std::move(*addr);
  }
  auto joined = net->pair_join(req->subnet, req->code, responder);
  proto::PairJoinReply reply;
  if (joined) {
    reply = proto::PairJoinReply{.ok = true,
                                 .class_ = std::nullopt,
                                 .retry_after_secs = std::nullopt,
                                 .detail = std::move(*joined)};
  } else {
    const PairJoinFailure& failure = joined.error();
    // The wait time is passed on for `Busy` alone. A `Busy` failure with 30 replies "rate-limited"
    // and 30; a `WrongCode` failure that also had 30 set would reply "wrong-code" and no wait
    // time.
    reply = proto::PairJoinReply{.ok = false,
                                 .class_ = std::string(pair_join_class_text(failure.cls)),
                                 .retry_after_secs = failure.cls == PairJoinClass::Busy
                                                         ? failure.retry_after_secs
                                                         : std::nullopt,
                                 .detail = failure.detail};
  }
  send_envelope(*conn.sink, proto::record_envelope(reply));
  return {};
}

// With an operation id the open follows the pattern of `journalled_dial`: run, record in the host,
// look up by id. Without one it opens a new stream for each request.
HandlerResult handle_net_stream_open(BrokerServer& broker, Connection& conn, Json payload) {
  auto req = proto::decode_request<proto::NetStreamOpenReq>(std::move(payload));
  if (!req) return std::unexpected(std::move(req.error()));
  NetHost* net = broker.net();
  if (!net) return refuse(kNetDisabled);
  if (req->op_id) {
    const std::uint64_t op_id = *req->op_id;
    // Opens are journalled under the same scope and kind as sends, so a client must not use one
    // operation id for both an open and a send.
    auto run = broker.journal().run(kNetScope, op_id, EffectKind::NetSend, [&]() -> Status {
      auto opened = net->open_stream(req->conn_id);
      if (!opened) return std::unexpected(opened.error());
      net->record_stream_open_op(op_id, *opened);
      return {};
    });
    if (!run) return std::unexpected(fmt::format("net-stream-open failed: {}", run.error().text()));
    // Read back by id because the closure's own result exists only when the closure ran in this
    // call.
    auto stream = net->opened_stream_for_op(op_id);
    if (!stream) {
      return refuse(
          "stream-open op already applied but its stream is no longer held (broker restarted); "
          "retry with a fresh op_id");
    }
    send_envelope(*conn.sink, proto::record_envelope(proto::NetStreamOpened{
                                  *stream, req->conn_id, op_id, *run == RunOutcome::AppliedNow}));
    return {};
  }
  auto stream = net->open_stream(req->conn_id);
  if (!stream) return std::unexpected(stream.error().text());
  send_envelope(*conn.sink, proto::record_envelope(
                                proto::NetStreamOpened{*stream, req->conn_id, std::nullopt, true}));
  return {};
}

// The base64 text is decoded before the host is looked up, so bad data is reported as such even on
// a broker without networking. For example, "AAE=" decodes to the two bytes 0 and 1.
HandlerResult handle_net_stream_send(BrokerServer& broker, Connection& conn, Json payload) {
  auto req = proto::decode_request<proto::NetStreamSendReq>(std::move(payload));
  if (!req) return std::unexpected(std::move(req.error()));
  auto bytes = proto::decode_b64(req->data_b64);
  if (!bytes)
    return std::unexpected(fmt::format("bad net-stream-send base64: {}", bytes.error().message));
  NetHost* net = broker.net();
  if (!net) return refuse(kNetDisabled);
  // Only a view: `bytes` owns the data and has to stay alive and unchanged until the host's send
  // returns.
  const std::span<const std::byte> data(*bytes);
  // The id goes to the journal and to the host as well, because the host's send needs it to resume
  // an incomplete attempt and to wait for the peer's acknowledgement.
  if (req->op_id) {
    auto run = broker.journal().run(kNetScope, *req->op_id, EffectKind::NetSend,
                                    [&] { return net->send(req->stream_id, data, req->finish, req->op_id); });
    if (!run) return std::unexpected(fmt::format("net-stream-send failed: {}", run.error().text()));
    send_envelope(*conn.sink, proto::record_envelope(proto::NetSent{
                                  req->stream_id, *req->op_id, *run == RunOutcome::AppliedNow}));
    return {};
  }
  // A send without an operation id writes no reply when it succeeds; the client hears from this
  // handler only if it fails.
  if (auto sent = net->send(req->stream_id, data, req->finish, std::nullopt); !sent) {
    return std::unexpected(sent.error().text());
  }
  (void)conn;
  return {};
}

HandlerResult handle_net_streams(BrokerServer& broker, Connection& conn, Json) {
  NetHost* net = broker.net();
  if (!net) return refuse(kNetDisabled);
  send_envelope(*conn.sink, proto::record_envelope(proto::NetStreamsReply{net->list_streams()}));
  return {};
}

// Success has no envelope of its own: what the client sees is the replay and the live events,
// which the host writes to the sink.
HandlerResult handle_net_stream_subscribe(BrokerServer& broker, Connection& conn, Json payload) {
  auto req = proto::decode_request<proto::NetStreamSubscribeReq>(std::move(payload));
  if (!req) return std::unexpected(std::move(req.error()));
  NetHost* net = broker.net();
  if (!net) return refuse(kNetDisabled);
  const bool tracing = wedge_trace_enabled();
  // Taken before the host call, so that the trace line shows how many chunks the seats' readers
  // appended while the subscription was being made.
  auto enter = drained_chunks();
  auto start = std::chrono::steady_clock::now();
  auto subscribed = net->subscribe_stream(req->stream_id, conn.sink, req->from_seq);
  if (tracing) {
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(
                  std::chrono::steady_clock::now() - start)
                  .count();
    trace_line(
        "WEDGE_TRACE net_stream_subscribe stream={} enter_appends={} exit_appends={} "
        "subscribe_stream_us={} ok={}",
        req->stream_id, enter, drained_chunks(), us, subscribed.has_value());
  }
  if (!subscribed) return std::unexpected(subscribed.error().text());
  // Reached only after the host accepted, so the list holds no stream whose subscription failed. A
  // second subscription to the same stream adds its id again.
  conn.stream_ids.push_back(req->stream_id);
  return {};
}

HandlerResult handle_net_presence_subscribe(BrokerServer& broker, Connection& conn, Json payload) {
  auto req = proto::decode_request<proto::NetPresenceSubscribeReq>(std::move(payload));
  if (!req) return std::unexpected(std::move(req.error()));
  NetHost* net = broker.net();
  if (!net) return refuse(kNetDisabled);
  // This host call reports no failure, so the flag below is set whenever it returns.
  net->subscribe_presence(conn.sink, req->from_seq);
  conn.presence = true;
  return {};
}

}  // namespace vyr::broker
