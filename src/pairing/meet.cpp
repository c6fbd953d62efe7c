/*
 * Finds a seed holder by racing one probe per rendezvous slot key and dials the address that comes
 * back first. Each probe runs under its own time limit and yields either an address or a
 * MeetError, and the race keeps just the latest error for the case that no probe succeeds. The
 * probes connect under the meet protocol label, while the final connection uses the pairing label
 * and is what the caller receives. Failures travel as values; an exception leaves the race loop
 * only when the wait itself is aborted.
 */
#include "pairing/meet.h"

#include <fmt/format.h>

#include <array>
#include <exception>
#include <optional>
#include <utility>

#include "base/bytes.h"
#include "base/runtime.h"
#include "pairing/rendezvous.h"

namespace vyr::pairing {

// g++ 12 may destroy twice a temporary with a destructor that is built inside a co_await
// expression: every operation below with such arguments is built as a named value first.

namespace {

std::unexpected<MeetError> protocol_error(std::string detail) {
  return std::unexpected(MeetError::protocol(std::move(detail)));
}

// Stream failures after the connection stands count as Protocol, with the step in front, as in
// "read len: ..."; Transport is kept for failed connects.
std::unexpected<MeetError> step_failed(std::string_view step, const IoError& error) {
  return protocol_error(fmt::format("{}: {}", step, error.text()));
}

}  // namespace

std::string MeetError::text() const {
  return kind == Kind::Transport ? fmt::format("rendezvous meet: {}", endpoint.text())
                                 : fmt::format("rendezvous meet protocol error: {}", detail);
}

Task<MeetResult<net::EndpointAddr>> meet_probe(net::EndpointPtr endpoint, net::EndpointAddr addr) {
  auto connecting = net::connect_with_label(std::move(endpoint), std::move(addr),
                                            std::string(net::kPairMeetProtocol));
  net::EndpointResult<net::ConnectionPtr> connected = co_await std::move(connecting);
  if (!connected) co_return std::unexpected(MeetError::transport(connected.error()));
  // A reference into the local result, which therefore has to stay alive until the last use below;
  // the two stream halves are borrowed from their result in the same way.
  const net::ConnectionPtr& connection = *connected;

  Result<net::BiStream> opened = co_await connection->open_bidirectional();
  if (!opened) co_return step_failed("open_bi", opened.error());
  net::SendStream& send = *opened->send;
  net::RecvStream& recv = *opened->recv;

  const std::array<std::uint8_t, 1> probe = {kMeetProbeByte};
  Status done = co_await send.write_all(probe);
  if (!done) co_return step_failed("write probe", done.error());
  done = co_await send.finish();
  if (!done) co_return step_failed("finish probe", done.error());

  std::array<std::uint8_t, 4> header{};
  done = co_await recv.read_exact(header);
  if (!done) co_return step_failed("read len", done.error());
  // The bytes 00 00 01 2C give 300. A length of 4096 still passes the check below and 4097 is
  // refused.
  const std::uint32_t length = load_be<std::uint32_t>(std::span<const std::uint8_t, 4>(header));
  // Refused before anything is allocated or read for it.
  if (length > kMeetReplyLimit) {
    co_return protocol_error(fmt::format("meet reply too large: {}", length));
  }
  std::string text(length, '\0');
  done = co_await recv.read_exact(
      std::span(reinterpret_cast<std::uint8_t*>(text.data()), text.size()));
  if (!done) co_return step_failed("read addr", done.error());

  JsonResult<net::EndpointAddr> reported = net::endpoint_addr_from_text(text);
  if (!reported) {
    co_return protocol_error(fmt::format("decode addr: {}", reported.error().message));
  }
  // Reached only after the address has decoded, so this code and reason are never sent for a reply
  // that could not be used.
  connection->close(kMeetCloseCode, kMeetCloseReason);
  co_return std::move(*reported);
}

Task<MeetResult<net::EndpointAddr>> probe_with_timeout(net::EndpointPtr endpoint,
                                                       net::EndpointId identity,
                                                       std::chrono::steady_clock::duration limit) {
  auto probe = meet_probe(std::move(endpoint), net::EndpointAddr::id_only(identity));
  auto bounded = run_bounded(limit, std::move(probe));
  std::optional<MeetResult<net::EndpointAddr>> probed = co_await std::move(bounded);
  // An empty outer optional means the limit passed first; a probe that failed by itself arrives as
  // an error inside the optional and is handed on unchanged.
  if (!probed) co_return protocol_error("meet probe timed out");
  co_return std::move(*probed);
}

Task<MeetResult<net::ConnectionPtr>> meet(net::EndpointPtr endpoint, std::string subnet,
                                          std::uint64_t slot,
                                          std::chrono::steady_clock::duration probe_limit) {
  JoinSet<MeetResult<net::EndpointAddr>> probes(co_await asio::this_coro::executor);
  for (const SlotKey& key : rendezvous_window(subnet, slot)) {
    const net::EndpointId identity = rendezvous_secret(key).verifying_key();
    // A clone for each probe, because the original handle is still needed for the final connect.
    probes.spawn(probe_with_timeout(net::endpoint_clone(endpoint), identity, probe_limit));
  }

  std::optional<net::EndpointAddr> winner;
  // Every set of probes yields at least one error before it runs dry without a winner.
  MeetError last_error = MeetError::protocol("no probe ran");
  // Results arrive in order of completion, not of slot. If two of three probes fail and the third
  // reports an address, the third pass ends the loop; if all three fail, the fourth wait comes
  // back empty and the error of the last to finish is returned.
  while (!winner) {
    std::optional<MeetResult<net::EndpointAddr>> finished;
    try {
      finished = co_await probes.join_next();
    } catch (const std::system_error& e) {
      // Swallowing this one would keep the loop waiting on behalf of a caller that has already
      // given up.
      if (e.code() == asio::error::operation_aborted) throw;  // the meet itself is cancelled
      last_error = MeetError::protocol(fmt::format("probe task: {}", e.what()));
      continue;
    } catch (const std::exception& e) {
      last_error = MeetError::protocol(fmt::format("probe task: {}", e.what()));
      continue;
    }
    if (!finished) co_return std::unexpected(std::move(last_error));
    if (*finished) {
      winner = std::move(**finished);
    } else {
      last_error = std::move(finished->error());
    }
  }
  // The first address ends the race: the others are not waited for.
  probes.cancel_all();

  auto connecting = net::connect_with_label(std::move(endpoint), std::move(*winner),
                                            std::string(net::kPairProtocol));
  net::EndpointResult<net::ConnectionPtr> connected = co_await std::move(connecting);
  if (!connected) co_return std::unexpected(MeetError::transport(connected.error()));
  co_return std::move(*connected);
}

}  // namespace vyr::pairing
