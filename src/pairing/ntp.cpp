#include "pairing/ntp.h"

#include <cstdio>
#include <limits>
#include <stdexcept>

#include <fmt/format.h>

#include "base/bytes.h"
#include "base/env.h"
#include "platform/udp.h"

namespace vyr::pairing {

namespace {

NtpOffsetLock& process_cache() {
  static NtpOffsetLock cache;
  return cache;
}

// One write, so the line never mixes with another thread's output.
void write_line(std::string line) {
  line.push_back('\n');
  std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace

std::array<std::uint8_t, kSntpRequestLen> sntp_request() {
  std::array<std::uint8_t, kSntpRequestLen> request{};
  request[0] = kSntpClientHeader;
  return request;
}

std::optional<std::uint64_t> ntp_seconds(std::span<const std::uint8_t> reply) {
  if (reply.size() < kSntpShortestReply) return std::nullopt;
  const std::uint64_t ntp = load_be<std::uint32_t>(reply.subspan<kSntpTransmitSecsAt, 4>());
  if (ntp < kNtpEraOffset) return std::nullopt;
  return ntp - kNtpEraOffset;
}

std::optional<std::uint64_t> sntp_exchange(std::string_view server,
                                           std::chrono::milliseconds timeout) {
  auto addresses = platform::resolve_udp(server);
  if (!addresses) return std::nullopt;
  auto socket = platform::ConnectedUdpSocket::connect(addresses->front(), timeout);
  if (!socket) return std::nullopt;
  if (!socket->send(sntp_request())) return std::nullopt;
  std::array<std::uint8_t, kSntpRequestLen> reply{};
  auto received = socket->receive(reply);
  if (!received) return std::nullopt;
  return ntp_seconds(std::span(reply).first(*received));
}

std::vector<std::string> ntp_servers_for(const std::optional<std::string>& setting) {
  if (!setting) return {kBuiltinTimeServers.begin(), kBuiltinTimeServers.end()};
  if (*setting == kNtpOff) return {};
  return {*setting};
}

std::uint64_t unix_secs_of(std::chrono::system_clock::time_point when) {
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(when.time_since_epoch());
  return secs.count() > 0 ? static_cast<std::uint64_t>(secs.count()) : 0;
}

std::uint64_t offset_secs(std::uint64_t secs, std::int64_t offset) {
  constexpr std::uint64_t kTop = std::numeric_limits<std::uint64_t>::max();
  if (offset >= 0) {
    const auto up = static_cast<std::uint64_t>(offset);
    return secs > kTop - up ? kTop : secs + up;
  }
  // -(offset + 1) cannot overflow, even for the most negative offset.
  const std::uint64_t down = static_cast<std::uint64_t>(-(offset + 1)) + 1;
  return secs < down ? 0 : secs - down;
}

std::string ntp_offset_line(std::int64_t offset) {
  return fmt::format(
      "NTP_TOTP_OFFSET: ceremony clock corrected by {}s (system clock skewed; OS clock untouched)",
      offset);
}

NtpSources system_ntp_sources() {
  return NtpSources{
      .wall_clock = [] { return std::chrono::system_clock::now(); },
      .monotonic_clock = [] { return std::chrono::steady_clock::now(); },
      .servers = [] { return ntp_servers_for(env_var(kNtpServerVar)); },
  };
}

std::optional<std::int64_t> ntp_query(const NtpSources& sources) {
  for (const std::string& server : sources.servers()) {
    const auto server_secs = sntp_exchange(server, sources.exchange_timeout);
    if (!server_secs) continue;
    // Read after the reply: whole seconds on both sides, no round-trip correction. Both
    // values are far below 2^63 (NTP seconds fit 32 bits, the wall clock's 64-bit
    // nanoseconds end in 2262), so the difference cannot overflow.
    const std::uint64_t local_secs = unix_secs_of(sources.wall_clock());
    return static_cast<std::int64_t>(*server_secs) - static_cast<std::int64_t>(local_secs);
  }
  return std::nullopt;
}

std::int64_t ntp_offset(NtpOffsetLock& cache, const NtpSources& sources) {
  auto held = cache.lock();
  if (!held) throw std::runtime_error("NTP offset cache lock broken");
  NtpOffsetCache& state = **held;
  const auto now = sources.monotonic_clock();
  const bool fresh = state.last_query && now - *state.last_query < kOffsetFreshFor;
  if (!fresh) {
    // Stamped before the query, so a query that finds no answer is not repeated for the
    // whole freshness period either.
    state.last_query = now;
    state.offset = ntp_query(sources).value_or(0);
    if (state.offset != 0) write_line(ntp_offset_line(state.offset));
  }
  return state.offset;
}

std::uint64_t ceremony_now(NtpOffsetLock& cache, const NtpSources& sources) {
  // The offset first: a refresh may take seconds, and the wall clock is read after it.
  const std::int64_t offset = ntp_offset(cache, sources);
  return offset_secs(unix_secs_of(sources.wall_clock()), offset);
}

std::uint64_t ceremony_now() {
  return ceremony_now(process_cache(), system_ntp_sources());
}

std::int64_t ntp_offset() {
  return ntp_offset(process_cache(), system_ntp_sources());
}

std::optional<std::int64_t> ntp_query() {
  return ntp_query(system_ntp_sources());
}

std::uint64_t system_unix_secs() {
  return unix_secs_of(std::chrono::system_clock::now());
}

}  // namespace vyr::pairing
