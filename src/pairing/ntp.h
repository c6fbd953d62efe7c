// The ceremony clock: this machine's wall clock corrected by an offset that one SNTP query
// (version 4, client mode, over UDP) learns from a time server, so that the 30-second
// pairing code steps of the joiner and the seed holder agree even when this clock is off.
// The operating system's clock is never set; only the time pairing reads is corrected.
//
// The offset is cached once per process behind one lock, which is held for a whole refresh
// (the query, storing the offset and the diagnostic line): a caller that arrives during a
// query waits for it and then finds the cache fresh. The cache is fresh for 900 seconds of
// the monotonic clock counted from the start of its last query, whether or not that query
// found an answer (a failed query caches 0), so an unreachable server costs at most one
// query's wait per 900 seconds.
//
// Servers come from `VYR_NTP_SERVER`, read at every query pass: exactly "off" asks none;
// any other value is the one server, as "host:port"; absent (or not UTF-8) means the two
// built-in public servers in their fixed order.
//
// A reply counts only when it comes from the server's own address: the socket is connected
// to the server, so datagrams from other senders are dropped by the kernel. The reply's
// stratum, mode and other fields are not examined.
//
// Known limit: NTP's 32-bit seconds wrap on 2036-02-07. From then on every transmit
// timestamp reads as earlier than 1970, gives no answer, and the ceremony runs on the plain
// system clock.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/breakable_lock.h"

namespace vyr::pairing {

inline constexpr const char* kNtpServerVar = "VYR_NTP_SERVER";
// The one value of `VYR_NTP_SERVER` that switches queries off (exact, case-sensitive).
inline constexpr std::string_view kNtpOff = "off";
// Well-known public pools that answer plain SNTP on port 123; the second is asked only when
// the first gives no usable reply.
inline constexpr std::array<std::string_view, 2> kBuiltinTimeServers = {
    "pool.ntp.org:123",
    "time.cloudflare.com:123",
};

// NTP counts seconds from 1900-01-01, Unix from 1970-01-01: 70 years with 17 leap days.
inline constexpr std::uint64_t kNtpEraOffset = 2208988800;
// A clock drifts far less than a code step in a quarter of an hour, and public servers ask
// clients not to poll much more often.
inline constexpr std::chrono::seconds kOffsetFreshFor{900};
// Each of the send and the receive is bounded by this, per server: long enough for a
// distant server, short enough that a join is not held up noticeably.
inline constexpr std::chrono::milliseconds kSntpTimeout{1500};
inline constexpr std::size_t kSntpRequestLen = 48;
// A reply must reach the end of the transmit timestamp's whole seconds (bytes 40 to 43).
inline constexpr std::size_t kSntpShortestReply = 44;
inline constexpr std::size_t kSntpTransmitSecsAt = 40;
// Leap indicator 0, version 4, mode 3 (client); the rest of the request stays zero.
inline constexpr std::uint8_t kSntpClientHeader = 0x23;

// The ceremony clock: whole Unix seconds of the system clock plus `ntp_offset()`, saturating
// at 0 and at the largest value instead of wrapping.
std::uint64_t ceremony_now();
// Seconds to add to the system clock; refreshed first by one query pass when stale.
std::int64_t ntp_offset();
// One query pass over the configured servers: server seconds minus local seconds from the
// first server that answers; none when none answers or queries are off.
std::optional<std::int64_t> ntp_query();
// One request and one reply with `server` ("host:port", its first resolved address only),
// `timeout` bounding the send and the receive each: the server's transmit time in Unix
// seconds, or none on any failure (resolution, socket, time-out, refusal, unusable reply).
std::optional<std::uint64_t> sntp_exchange(std::string_view server,
                                           std::chrono::milliseconds timeout);
// The transmit time of a reply in whole Unix seconds; none when the reply is shorter than
// 44 bytes or its time lies before 1970 (a zero timestamp among them).
std::optional<std::uint64_t> ntp_seconds(std::span<const std::uint8_t> reply);
// Whole seconds of the system wall clock since 1970, fraction truncated; 0 before 1970.
std::uint64_t system_unix_secs();

// The 48-byte client request.
std::array<std::uint8_t, kSntpRequestLen> sntp_request();
// The servers of one pass for a value of `VYR_NTP_SERVER` (none when absent): empty for
// exactly "off", the value alone when set otherwise, else the built-in servers.
std::vector<std::string> ntp_servers_for(const std::optional<std::string>& setting);
// Whole Unix seconds of a wall-clock reading; 0 before 1970.
std::uint64_t unix_secs_of(std::chrono::system_clock::time_point when);
// `secs` + `offset`, saturating at 0 and at the largest unsigned 64-bit value.
std::uint64_t offset_secs(std::uint64_t secs, std::int64_t offset);
// "NTP_TOTP_OFFSET: ceremony clock corrected by <offset>s (...)", without a line end.
std::string ntp_offset_line(std::int64_t offset);

// What a query pass and a clock reading depend on. The process uses `system_ntp_sources()`;
// tests put fake clocks and their own servers here so nothing waits on real time.
struct NtpSources {
  std::function<std::chrono::system_clock::time_point()> wall_clock;
  std::function<std::chrono::steady_clock::time_point()> monotonic_clock;
  // The servers of one pass in the order to ask them, read at the start of every pass;
  // empty when queries are off.
  std::function<std::vector<std::string>()> servers;
  std::chrono::milliseconds exchange_timeout = kSntpTimeout;
};

// The real clocks, and the servers `VYR_NTP_SERVER` names.
NtpSources system_ntp_sources();

struct NtpOffsetCache {
  std::int64_t offset = 0;
  // When the last query began, on the monotonic clock; none before the first.
  std::optional<std::chrono::steady_clock::time_point> last_query;
};
using NtpOffsetLock = BreakableLock<NtpOffsetCache>;

// The operations above on a given cache and sources; the process-wide ones call these with
// the process's cache and `system_ntp_sources()`. A broken cache lock throws.
std::uint64_t ceremony_now(NtpOffsetLock& cache, const NtpSources& sources);
std::int64_t ntp_offset(NtpOffsetLock& cache, const NtpSources& sources);
std::optional<std::int64_t> ntp_query(const NtpSources& sources);

}  // namespace vyr::pairing
