/*
 * Checks SNTP reply decoding, server selection, single exchanges, query passes, the cached offset
 * and the ceremony clock built on it, with real UDP datagrams over loopback. A test typically
 * builds a reply with `reply_at`, hands it to a `FakeTimeServer`, lists that server's address in a
 * `FakeSources` and runs the code under test against both. Replies are dated from `kFakeUnixSecs`,
 * the second at which the fake wall clock starts, so the expected offset is simply the `delta` of
 * the reply. The server runs on its own thread and records a request before answering it: after an
 * answer the count can be read at once, but after a time-out a test has to call
 * `wait_for_requests` first. Calls made without sources use the real clocks and the environment,
 * which `ScopedEnv` sets and restores.
 */
#include "pairing/ntp.h"

#include <stdlib.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/wine.h"

namespace vyr::pairing {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using std::chrono::system_clock;

// Generous bound for things that must happen "soon"; never a sleep.
constexpr auto kSoon = 10s;
// The wait for a server that stays silent: short, because the silence is the point.
constexpr auto kSilentServerWait = 200ms;
// A fixed "now" for the fake wall clock, well inside NTP's current era.
constexpr std::int64_t kFakeUnixSecs = 1'700'000'000;

// A reply of `length` bytes in server mode whose transmit seconds are `ntp_secs`.
Bytes sntp_reply(std::uint64_t ntp_secs, std::size_t length = kSntpRequestLen) {
  // Built at full length and cut or extended at the end, so the seconds can be written without a
  // bounds check. A `length` of 43 then loses the last of the four seconds bytes, 44 keeps them
  // all, and 60 adds zero bytes at the end.
  Bytes reply(kSntpRequestLen, 0);
  reply[0] = 0x24;  // leap indicator 0, version 4, mode 4 (server)
  for (int i = 0; i < 4; ++i) {
    // Network byte order: the shifts are 24, 16, 8 and 0, so 0x12345678 is stored as 12 34 56 78.
    // The cast keeps the low eight bits, and anything above 32 bits is lost.
    reply[kSntpTransmitSecsAt + i] = static_cast<std::uint8_t>(ntp_secs >> (24 - 8 * i));
  }
  reply.resize(length);
  return reply;
}

// A reply that puts the server `delta` seconds from `unix_secs`.
Bytes reply_at(std::int64_t unix_secs, std::int64_t delta, std::size_t length = kSntpRequestLen) {
  // NTP counts from 1900, so the era offset is added to the Unix time. With 1,700,000,000 and a
  // delta of 5 the field holds 1,700,000,005 + 2,208,988,800 = 3,908,988,805, which still fits in
  // 32 bits. The sum of `unix_secs` and `delta` must not be negative, because it is converted to
  // unsigned first.
  return sntp_reply(static_cast<std::uint64_t>(unix_secs + delta) + kNtpEraOffset, length);
}

// What the fake server does with each request.
struct Answer {
  // Sent first, from a second socket on the same host: not from the server's address.
  std::optional<Bytes> decoy;
  // Then sent from the server's own socket; none keeps the server silent.
  std::optional<Bytes> reply;
};

using Udp = asio::ip::udp;

// A UDP socket bound to the loopback address of `family` on a free port.
Udp::socket bound_loopback(asio::io_context& io, Udp family) {
  // Both branches are converted to the general address type, because the conditional operator
  // needs one common type and the v4 and v6 classes have none.
  const asio::ip::address loopback = family == Udp::v4()
                                         ? asio::ip::address(asio::ip::address_v4::loopback())
                                         : asio::ip::address(asio::ip::address_v6::loopback());
  // Port 0 lets the system pick a free port, so several servers can run side by side in one test.
  return Udp::socket(io, Udp::endpoint(loopback, 0));
}

// An SNTP server on loopback, answering every request on its own thread as told; it keeps
// every request it received so tests can count queries and check their bytes.
class FakeTimeServer {
 public:
  // The socket is bound in the initializer list, so `address()` is valid as soon as the
  // constructor returns, and a datagram sent before the thread gets going waits in the socket's
  // buffer.
  explicit FakeTimeServer(Answer answer, Udp family = Udp::v4())
      : family_(family), socket_(bound_loopback(io_, family)), answer_(std::move(answer)) {
    // The first receive must be queued before the thread starts: `run()` returns at once when the
    // context has no work, and the server would then never answer.
    receive_next();
    thread_ = std::thread([this] { io_.run(); });
  }
  // The thread and the pending receive handler both hold `this`, so the object has to stay where
  // it was built.
  FakeTimeServer(const FakeTimeServer&) = delete;
  FakeTimeServer& operator=(const FakeTimeServer&) = delete;
  ~FakeTimeServer() {
    // There is nearly always a receive pending, which would keep `run()` going. Stopping the
    // context makes it return, and the join then makes sure that no handler touches the members
    // while they are destroyed.
    io_.stop();
    thread_.join();
  }

  std::string address() const {
    const std::uint16_t port = socket_.local_endpoint().port();
    // An IPv6 address contains colons itself, so it needs brackets to set it apart from the port.
    return family_ == Udp::v4() ? fmt::format("127.0.0.1:{}", port) : fmt::format("[::1]:{}", port);
  }

  std::size_t request_count() {
    std::lock_guard lock(mutex_);
    return requests_.size();
  }
  std::vector<Bytes> requests() {
    std::lock_guard lock(mutex_);
    // Returns a copy made under the lock, which the caller can read while the server thread goes
    // on recording.
    return requests_;
  }
  // Waits until at least `n` requests have arrived; false when they do not come soon.
  bool wait_for_requests(std::size_t n) {
    std::unique_lock lock(mutex_);
    // The predicate is checked before waiting as well, so requests that arrived before the call
    // count, and a spurious wake-up does not end the wait early.
    return arrived_.wait_for(lock, kSoon, [&] { return requests_.size() >= n; });
  }

 private:
  void receive_next() {
    // `buffer_` and `client_` are shared by all receives. That works because only one is pending
    // at a time: the next starts after `answer` has finished with both.
    socket_.async_receive_from(asio::buffer(buffer_), client_, [this](asio::error_code ec, std::size_t n) {
      if (ec == asio::error::operation_aborted) return;
      // Copies just the `n` bytes received, so a test sees the true length of the request and not
      // the size of the buffer.
      if (!ec) answer(Bytes(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(n)));
      receive_next();  // a failed receive (an ICMP error reported late) is not the end
    });
  }
  void answer(Bytes request) {
    // Recorded before answering, so a client that has its answer sees the request counted.
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(std::move(request));
    }
    // Notified after the lock's scope has closed, so a woken waiter can take the mutex straight
    // away.
    arrived_.notify_all();
    // With an error code passed in, a failed send does not throw. An exception leaving the server
    // thread would end the whole test program.
    asio::error_code ignored;
    if (answer_.decoy) {
      // The second socket gets a port of its own, so the decoy comes from the right host and the
      // wrong port: a client that compared only the IP address would accept it.
      Udp::socket other = bound_loopback(io_, family_);
      other.send_to(asio::buffer(*answer_.decoy), client_, 0, ignored);
    }
    if (answer_.reply) socket_.send_to(asio::buffer(*answer_.reply), client_, 0, ignored);
  }

  // Declared before `socket_`, because members are built in this order and destroyed in reverse,
  // and the socket needs its context for its whole life.
  asio::io_context io_;
  Udp family_;
  Udp::socket socket_;
  Answer answer_;
  // Larger than the 48 bytes of a proper request, so one with extra bytes would show up too long
  // instead of being cut to the right size.
  std::array<std::uint8_t, 512> buffer_{};
  Udp::endpoint client_;
  // Guards `requests_`, which the server thread appends to while the test thread reads it. The
  // buffer and the client address need no lock, since after construction only the server thread
  // uses them.
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<Bytes> requests_;
  std::thread thread_;
};

// A loopback address on which nothing listens: its host answers "port unreachable".
std::string closed_port_address() {
  asio::io_context io;
  // Binding to port 0 finds a port that is free, and the socket closes when the function returns,
  // which leaves that port without a listener.
  const Udp::socket probe = bound_loopback(io, Udp::v4());
  return fmt::format("127.0.0.1:{}", probe.local_endpoint().port());
}

// Settable fake clocks and a fixed server list: a query pass and the cache read these
// instead of the real clocks and `VYR_NTP_SERVER`.
class FakeSources {
 public:
  // The clock callbacks capture `this`, so this object must outlive every `NtpSources` copied from
  // `get()`. The atomic members already rule out copying or moving it.
  explicit FakeSources(std::vector<std::string> servers,
                       std::chrono::milliseconds timeout = kSntpTimeout) {
    sources_.wall_clock = [this] { return wall_.load(); };
    sources_.monotonic_clock = [this] { return monotonic_.load(); };
    // The list lives inside the callback, which hands out a fresh copy at each call, so it stays
    // the same for the life of the object.
    sources_.servers = [servers = std::move(servers)] { return servers; };
    sources_.exchange_timeout = timeout;
  }
  const NtpSources& get() const { return sources_; }
  void set_wall_secs(std::int64_t unix_secs) {
    wall_.store(system_clock::time_point(std::chrono::seconds(unix_secs)));
  }
  // A load followed by a separate store: other threads may read meanwhile, but two threads
  // advancing at once could lose a step, so only one may do it.
  void advance_monotonic(std::chrono::seconds by) { monotonic_.store(monotonic_.load() + by); }

 private:
  // Starts at the second the tests date their replies from, which makes the offset of
  // `reply_at(kFakeUnixSecs, 5)` exactly 5.
  std::atomic<system_clock::time_point> wall_{
      system_clock::time_point(std::chrono::seconds(kFakeUnixSecs))};
  // Starts at the clock's zero point and moves only through `advance_monotonic`, so a cached
  // offset ages by exactly the seconds a test asks for. Two `FakeSources` start from the same
  // reading.
  std::atomic<std::chrono::steady_clock::time_point> monotonic_{};
  NtpSources sources_;
};

// Sets an environment variable for one test and puts the old value back.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    // Copied into a string before the variable changes, because the pointer from `getenv` need not
    // stay valid after that.
    if (const char* old = std::getenv(name)) old_ = old;
    set(name, value.c_str());
  }
  ~ScopedEnv() { set(name_, old_ ? old_->c_str() : nullptr); }

 private:
  // None removes the variable.
  static void set(const char* name, const char* value) {
#if defined(_WIN32)
    ::_putenv_s(name, value != nullptr ? value : "");  // an empty value removes it there
#else
    // Unset and empty are different settings here: `ntp_servers_for` turns an empty text into one
    // server with an empty name, but picks the built-in servers when there is no setting.
    // Restoring therefore has to remove a variable that did not exist before.
    if (value != nullptr) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
#endif
  }

  // Only the pointer is kept, so the name must outlive this object, as a string constant does.
  const char* name_;
  std::optional<std::string> old_;
};

// Returns what `body` wrote to standard error. GoogleTest allows one such capture at a time, so
// calls must not be nested. Failed expectations inside `body` are reported on standard output and
// do not mix with the text.
std::string captured_stderr_of(const std::function<void()>& body) {
  ::testing::internal::CaptureStderr();
  body();
  return ::testing::internal::GetCapturedStderr();
}

// ---------------------------------------------------------------------------------------
// Decoding and arithmetic

TEST(NtpSeconds, TakesTheTransmitSecondsOfAReplyOfAtLeast44BytesFrom1970On) {
  struct Case {
    const char* name;
    Bytes reply;
    std::optional<std::uint64_t> expected;
  };
  // The seconds end at byte 44, so 43 bytes are one too few. Timestamps below the era offset give
  // none, while the offset itself gives 0, a valid answer that must not be confused with none. The
  // largest field value gives 4,294,967,295 - 2,208,988,800 = 2,085,978,495.
  const Case cases[] = {
      {"full reply", sntp_reply(kNtpEraOffset + 1'700'000'000), 1'700'000'000},
      {"exactly 44 bytes", sntp_reply(kNtpEraOffset + 1'700'000'000, 44), 1'700'000'000},
      {"43 bytes", sntp_reply(kNtpEraOffset + 1'700'000'000, 43), std::nullopt},
      {"empty", {}, std::nullopt},
      {"zero timestamp", sntp_reply(0), std::nullopt},
      {"one second before 1970", sntp_reply(kNtpEraOffset - 1), std::nullopt},
      {"the first second of 1970", sntp_reply(kNtpEraOffset), 0},
      {"the last second of the era", sntp_reply(0xffffffff), 0xffffffffULL - kNtpEraOffset},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ntp_seconds(c.reply), c.expected) << c.name;
  }
}

TEST(NtpSeconds, IgnoresTheFractionAndEveryOtherField) {
  // With every bit set, the first byte claims leap indicator 3, version 7 and mode 7, and the
  // fraction is just short of a full second. The result must still be 42, neither refused nor
  // rounded up to 43.
  Bytes reply(kSntpRequestLen, 0xff);
  const Bytes seconds = sntp_reply(kNtpEraOffset + 42);
  std::copy_n(seconds.begin() + kSntpTransmitSecsAt, 4, reply.begin() + kSntpTransmitSecsAt);
  EXPECT_EQ(ntp_seconds(reply), 42u);
}

TEST(CeremonyClockArithmetic, AddsTheOffsetSaturatingAtBothEnds) {
  constexpr auto kTop = std::numeric_limits<std::uint64_t>::max();
  constexpr auto kMostNegative = std::numeric_limits<std::int64_t>::min();
  constexpr auto kMostPositive = std::numeric_limits<std::int64_t>::max();
  struct Case {
    std::uint64_t secs;
    std::int64_t offset;
    std::uint64_t expected;
  };
  // The extreme rows catch overflow in the arithmetic itself. The most negative offset is -2^63,
  // whose magnitude does not fit a signed 64-bit number, so it cannot simply be negated; the
  // largest value minus 2^63 is 2^63 - 1. `kTop - 5` plus 5 reaches the top exactly, while `kTop -
  // 1` plus 5 would pass it and stops there.
  const Case cases[] = {
      {1000, 5, 1005},
      {1000, -5, 995},
      {1000, 0, 1000},
      {0, -10, 0},
      {5, -10, 0},
      {10, -10, 0},
      {0, kMostNegative, 0},
      {kTop, kMostNegative, kTop - (1ULL << 63)},
      {kTop - 1, 5, kTop},
      {kTop, 1, kTop},
      {kTop - 5, 5, kTop},
      {1, kMostPositive, (1ULL << 63)},
      {kTop, kMostPositive, kTop},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(offset_secs(c.secs, c.offset), c.expected) << c.secs << " + " << c.offset;
  }
}

TEST(CeremonyClockArithmetic, UnixSecondsTruncateTheFractionAndStopAt1970) {
  const auto epoch = system_clock::time_point{};
  EXPECT_EQ(unix_secs_of(epoch + 1'700'000'000s + 999ms), 1'700'000'000u);
  EXPECT_EQ(unix_secs_of(epoch), 0u);
  // Before 1970 the count of seconds is negative and would turn into a huge number as an unsigned
  // value, so it has to end at 0, for half a second before as for a whole day.
  EXPECT_EQ(unix_secs_of(epoch - 500ms), 0u);
  EXPECT_EQ(unix_secs_of(epoch - 86400s), 0u);
}

TEST(NtpOffsetLine, ShowsTheOffsetAsASignedNumber) {
  // A positive offset carries no plus sign. The text has no line end here; the cache tests below
  // expect one after it on standard error.
  EXPECT_EQ(ntp_offset_line(5),
            "NTP_TOTP_OFFSET: ceremony clock corrected by 5s (system clock skewed; OS clock "
            "untouched)");
  EXPECT_EQ(ntp_offset_line(-5),
            "NTP_TOTP_OFFSET: ceremony clock corrected by -5s (system clock skewed; OS clock "
            "untouched)");
}

// ---------------------------------------------------------------------------------------
// Which servers a pass asks

TEST(NtpServers, OnlyExactlyOffSwitchesQueriesOffAndAnyOtherValueIsTheOneServer) {
  struct Case {
    std::optional<std::string> setting;
    std::vector<std::string> expected;
  };
  // The comparison is exact: another case or a blank on either side makes the text a server name,
  // passed on untrimmed. Even the empty text counts as a setting and yields one server.
  const Case cases[] = {
      {"off", {}},        {"OFF", {"OFF"}}, {" off", {" off"}},
      {"off ", {"off "}}, {"", {""}},       {"127.0.0.1:1234", {"127.0.0.1:1234"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ntp_servers_for(c.setting), c.expected) << '"' << *c.setting << '"';
  }
}

TEST(NtpServers, WithoutASettingTheTwoBuiltInServersOnPort123InAFixedOrder) {
  const std::vector<std::string> servers = ntp_servers_for(std::nullopt);
  // An assertion that ends the test, because the next line indexes both elements.
  ASSERT_EQ(servers.size(), 2u);
  EXPECT_NE(servers[0], servers[1]);
  for (const std::string& server : servers) {
    EXPECT_TRUE(server.ends_with(":123")) << server;
  }
  // A second call must give the same order, since a pass asks the servers from first to last.
  EXPECT_EQ(ntp_servers_for(std::nullopt), servers);
}

TEST(NtpServers, ServerTextsThatAreNotHostAndPortGiveNoAnswerWithoutWaiting) {
  // None of these reaches a resolver or the network: each fails on its form.
  for (const char* text : {"OFF", " off", "", "127.0.0.1", "127.0.0.1:", "127.0.0.1:port",
                           "127.0.0.1:65536", ":123"}) {
    // None of these texts is exactly "off", so each one becomes the single server of the pass.
    // 65536 is one more than the largest port number.
    FakeSources sources(ntp_servers_for(std::string(text)), kSoon);
    EXPECT_EQ(ntp_query(sources.get()), std::nullopt) << '"' << text << '"';
  }
}

// ---------------------------------------------------------------------------------------
// One exchange with a server

TEST(SntpExchange, SendsOne48ByteClientRequestWithNothingFilledIn) {
  FakeTimeServer server({.reply = reply_at(kFakeUnixSecs, 0)});
  // The request is recorded before the reply goes out, so once the exchange has its answer the
  // list below is complete without waiting.
  ASSERT_TRUE(sntp_exchange(server.address(), kSoon).has_value());
  const std::vector<Bytes> requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  Bytes expected(kSntpRequestLen, 0);
  // 0x23 is 00 100 011 in binary: leap indicator 0, version 4, mode 3 (client). The server replies
  // above use 0x24, which differs only in the mode.
  expected[0] = 0x23;
  EXPECT_EQ(requests[0], expected);
}

TEST(SntpExchange, UsesTheServersReplyAsLongAsItReachesTheTransmitSeconds) {
  struct Case {
    const char* name;
    Bytes reply;
    std::optional<std::uint64_t> expected;
  };
  // The 60-byte reply is the normal one with zero bytes after it, which must not disturb the
  // result. 12345 is a nonzero timestamp but lies far below the era offset, so it gives none, like
  // zero.
  const Case cases[] = {
      {"48 bytes", reply_at(kFakeUnixSecs, 0), kFakeUnixSecs},
      {"44 bytes", reply_at(kFakeUnixSecs, 0, 44), kFakeUnixSecs},
      {"43 bytes", reply_at(kFakeUnixSecs, 0, 43), std::nullopt},
      {"longer than 48 bytes", reply_at(kFakeUnixSecs, 0, 60), kFakeUnixSecs},
      {"zero timestamp", sntp_reply(0), std::nullopt},
      {"timestamp before 1970", sntp_reply(12345), std::nullopt},
  };
  for (const Case& c : cases) {
    FakeTimeServer server({.reply = c.reply});
    EXPECT_EQ(sntp_exchange(server.address(), kSoon), c.expected) << c.name;
  }
}

TEST(SntpExchange, IgnoresADatagramFromAnyOtherSenderThanTheServer) {
  // The decoy arrives first; a socket that took any sender's datagram would use it.
  FakeTimeServer server(
      {.decoy = reply_at(kFakeUnixSecs, 1000), .reply = reply_at(kFakeUnixSecs, 5)});
  // Taking the decoy would give 1,700,001,000 instead of 1,700,000,005, so the value alone shows
  // whose datagram was used.
  EXPECT_EQ(sntp_exchange(server.address(), kSoon), kFakeUnixSecs + 5);
}

TEST(SntpExchange, ReachesAServerOnAnIpv6Address) {
  // The address text has the form "[::1]:port", so this covers the parsing of the brackets as well
  // as the IPv6 socket.
  FakeTimeServer server({.reply = reply_at(kFakeUnixSecs, 7)}, Udp::v6());
  EXPECT_EQ(sntp_exchange(server.address(), kSoon), kFakeUnixSecs + 7);
}

TEST(SntpExchange, ASilentServerGivesNoAnswerAfterTheTimeOut) {
  FakeTimeServer server({});
  EXPECT_EQ(sntp_exchange(server.address(), kSilentServerWait), std::nullopt);
  // Shows that the time-out came from the server's silence and not from a request that was never
  // sent. It has to wait, since the exchange can end before the server thread has recorded the
  // request.
  EXPECT_TRUE(server.wait_for_requests(1));
}

TEST(SntpExchange, AnUnreachablePortEndsTheWaitBeforeTheTimeOut) {
#if defined(_WIN32)
  VYR_SKIP_UNDER_WINE("a connected UDP socket's report of a closed port");
#endif
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(sntp_exchange(closed_port_address(), 20s), std::nullopt);
  // The host's "port unreachable" ends the wait; a socket that missed it would wait 20 s.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
}

// ---------------------------------------------------------------------------------------
// A query pass over the servers

TEST(NtpQuery, GivesServerSecondsMinusLocalSeconds) {
  for (const std::int64_t delta : {5, -5, 0, 86400, -86400}) {
    FakeTimeServer server({.reply = reply_at(kFakeUnixSecs, delta)});
    FakeSources sources({server.address()});
    // The sign is server minus local: a server at 1,700,086,400 against a local 1,700,000,000
    // gives 86400, and a server behind gives a negative number even though both readings are
    // unsigned.
    EXPECT_EQ(ntp_query(sources.get()), delta);
  }
}

TEST(NtpQuery, WhenTheFirstServerIsSilentTheSecondAnswers) {
  FakeTimeServer silent({});
  FakeTimeServer answering({.reply = reply_at(kFakeUnixSecs, 3)});
  // The time-out applies to each exchange, so the silent server costs the pass about 200 ms before
  // it moves on.
  FakeSources sources({silent.address(), answering.address()}, kSilentServerWait);
  EXPECT_EQ(ntp_query(sources.get()), 3);
  EXPECT_TRUE(silent.wait_for_requests(1));
  EXPECT_EQ(answering.request_count(), 1u);
}

TEST(NtpQuery, AfterAnAnswerLaterServersAreNotAsked) {
  FakeTimeServer first({.reply = reply_at(kFakeUnixSecs, 2)});
  FakeTimeServer second({.reply = reply_at(kFakeUnixSecs, 9)});
  FakeSources sources({first.address(), second.address()});
  // The first usable answer wins. The two deltas differ, so the result tells which server it came
  // from.
  EXPECT_EQ(ntp_query(sources.get()), 2);
  EXPECT_EQ(second.request_count(), 0u);
}

TEST(NtpQuery, AnUnusableReplyMovesOnToTheNextServer) {
  FakeTimeServer zero({.reply = sntp_reply(0)});
  FakeTimeServer short_reply({.reply = reply_at(kFakeUnixSecs, 4, 43)});
  FakeTimeServer answering({.reply = reply_at(kFakeUnixSecs, -4)});
  // Two kinds of unusable reply come first: a zero timestamp and one cut a byte short. The short
  // one is dated 4 seconds ahead and the good one 4 behind, so they cannot be mistaken for each
  // other.
  FakeSources sources({zero.address(), short_reply.address(), answering.address()});
  EXPECT_EQ(ntp_query(sources.get()), -4);
}

TEST(NtpQuery, NoServersAnsweringGivesNone) {
  FakeTimeServer silent({});
  // Fails in both ways a server can: one port is closed, the other stays silent until the
  // time-out. The result is none, not 0, which would mean a clock that is right.
  FakeSources sources({closed_port_address(), silent.address()}, kSilentServerWait);
  EXPECT_EQ(ntp_query(sources.get()), std::nullopt);
}

TEST(NtpQuery, ReadsVyrNtpServerAtEveryPass) {
  // The real clocks here, so the whole-second readings may straddle a second boundary.
  constexpr std::int64_t kDelta = 3600;
  // The reply is fixed now, while the query reads the local clock later. If a second passes in
  // between, the offset comes out as 3599, which is why the checks below allow a small range under
  // `kDelta` and nothing above it.
  FakeTimeServer server({.reply = reply_at(static_cast<std::int64_t>(system_unix_secs()), kDelta)});
  {
    const ScopedEnv env(kNtpServerVar, server.address());
    const std::optional<std::int64_t> offset = ntp_query();
    ASSERT_TRUE(offset.has_value());
    EXPECT_LE(*offset, kDelta);
    EXPECT_GE(*offset, kDelta - 2);
  }
  // The first setting has been undone by the end of the block, so "off" is read by a new pass. The
  // server's count staying at 1 shows that this pass sent nothing.
  const ScopedEnv off(kNtpServerVar, "off");
  EXPECT_EQ(ntp_query(), std::nullopt);
  EXPECT_EQ(server.request_count(), 1u);
}

// ---------------------------------------------------------------------------------------
// The cached offset

TEST(NtpOffset, AServerAheadOrBehindGivesASignedOffsetAndOneLine) {
  struct Case {
    std::int64_t delta;
    const char* line;
  };
  const Case cases[] = {
      {5,
       "NTP_TOTP_OFFSET: ceremony clock corrected by 5s (system clock skewed; OS clock "
       "untouched)\n"},
      {-5,
       "NTP_TOTP_OFFSET: ceremony clock corrected by -5s (system clock skewed; OS clock "
       "untouched)\n"},
  };
  for (const Case& c : cases) {
    FakeTimeServer server({.reply = reply_at(kFakeUnixSecs, c.delta)});
    FakeSources sources({server.address()});
    // A new cache for each case, since one already filled would return its offset without asking
    // this server.
    NtpOffsetLock cache;
    std::int64_t offset = 0;
    const std::string written =
        captured_stderr_of([&] { offset = ntp_offset(cache, sources.get()); });
    EXPECT_EQ(offset, c.delta);
    EXPECT_EQ(written, c.line);
    // Uses the cache just filled: the fake clock's 1,700,000,000 plus 5 gives 1,700,000,005, and
    // with -5 it gives 1,699,999,995.
    EXPECT_EQ(ceremony_now(cache, sources.get()),
              static_cast<std::uint64_t>(kFakeUnixSecs + c.delta));
  }
}

TEST(NtpOffset, AZeroOffsetWritesNoLineAndIsCachedLikeAnyOther) {
  FakeTimeServer server({.reply = reply_at(kFakeUnixSecs, 0)});
  FakeSources sources({server.address()});
  NtpOffsetLock cache;
  const std::string written = captured_stderr_of([&] {
    EXPECT_EQ(ntp_offset(cache, sources.get()), 0);
    // 899 seconds is the last whole second at which the offset is still fresh. If 0 were taken to
    // mean "nothing cached", the next call would query again and the count would be 2.
    sources.advance_monotonic(899s);
    EXPECT_EQ(ntp_offset(cache, sources.get()), 0);
  });
  EXPECT_EQ(written, "");
  EXPECT_EQ(server.request_count(), 1u);
}

TEST(NtpOffset, IsFreshFor900SecondsFromTheStartOfTheLastQuery) {
  struct Case {
    std::chrono::seconds apart;
    std::size_t queries;
  };
  // The limit itself is stale: 899 seconds still uses the cache, 900 queries again. After an hour
  // there is one new query, not one for each period that went by.
  const Case cases[] = {{0s, 1}, {899s, 1}, {900s, 2}, {3600s, 2}};
  for (const Case& c : cases) {
    FakeTimeServer server({.reply = reply_at(kFakeUnixSecs, 5)});
    FakeSources sources({server.address()});
    NtpOffsetLock cache;
    const std::string written = captured_stderr_of([&] {
      EXPECT_EQ(ntp_offset(cache, sources.get()), 5);
      sources.advance_monotonic(c.apart);
      EXPECT_EQ(ntp_offset(cache, sources.get()), 5);
    });
    EXPECT_EQ(server.request_count(), c.queries) << c.apart.count() << " s apart";
    // One line per query that found the clock off.
    EXPECT_EQ(std::count(written.begin(), written.end(), '\n'),
              static_cast<std::ptrdiff_t>(c.queries));
  }
}

TEST(NtpOffset, AFailedQueryCachesZeroAndIsNotRepeatedWhileFresh) {
  FakeTimeServer silent({});
  FakeSources sources({silent.address()}, kSilentServerWait);
  NtpOffsetLock cache;
  EXPECT_EQ(ntp_offset(cache, sources.get()), 0);
  // The count is only settled once the server has recorded the request, which may be after the
  // client's time-out; without this wait the check below could see 0.
  ASSERT_TRUE(silent.wait_for_requests(1));
  sources.advance_monotonic(899s);
  EXPECT_EQ(ntp_offset(cache, sources.get()), 0);
  EXPECT_EQ(silent.request_count(), 1u);
  // Brings the total to 899 + 1 = 900 seconds, so a failure is kept for as long as a success and
  // then tried again.
  sources.advance_monotonic(1s);
  EXPECT_EQ(ntp_offset(cache, sources.get()), 0);
  EXPECT_TRUE(silent.wait_for_requests(2));
}

TEST(NtpOffset, ANewQueryReplacesTheOffsetEvenWithZero) {
  FakeTimeServer ahead({.reply = reply_at(kFakeUnixSecs, 30)});
  FakeSources sources({ahead.address()});
  NtpOffsetLock cache;
  captured_stderr_of([&] { EXPECT_EQ(ntp_offset(cache, sources.get()), 30); });
  // The server is gone by the next query.
  FakeSources later({closed_port_address()});
  // `later` has its own monotonic clock, which starts from the same zero as that of `sources`, so
  // for the cache this reading is 900 seconds after the first query. The failed query must then
  // replace 30 with 0 and not keep the old offset.
  later.advance_monotonic(900s);
  EXPECT_EQ(ntp_offset(cache, later.get()), 0);
}

TEST(NtpOffset, CallersDuringOneRefreshShareItsQuery) {
  FakeTimeServer server({.reply = reply_at(kFakeUnixSecs, 11)});
  FakeSources sources({server.address()});
  NtpOffsetLock cache;
  constexpr int kReaders = 4;
  // Sized in advance so that each thread writes an element of its own, which needs no lock. The
  // threads are joined before the values are read.
  std::vector<std::int64_t> offsets(kReaders);
  captured_stderr_of([&] {
    std::vector<std::thread> readers;
    for (int i = 0; i < kReaders; ++i) {
      // `i` is captured by value because the loop changes it while the threads start. A reader
      // that comes after the refresh finds the fresh offset, so one query is right however the
      // threads are scheduled.
      readers.emplace_back([&, i] { offsets[i] = ntp_offset(cache, sources.get()); });
    }
    for (std::thread& reader : readers) reader.join();
  });
  EXPECT_EQ(server.request_count(), 1u);
  for (const std::int64_t offset : offsets) EXPECT_EQ(offset, 11);
}

TEST(NtpOffset, AFailedRefreshBreaksTheCacheForEveryLaterReader) {
  NtpOffsetLock cache;
  const FakeSources fake({});
  // A copy in which only the monotonic clock is replaced; its other callbacks still read `fake`,
  // which therefore has to stay alive.
  NtpSources failing = fake.get();
  failing.monotonic_clock = []() -> std::chrono::steady_clock::time_point {
    throw std::runtime_error("clock failed");
  };
  EXPECT_THROW(ntp_offset(cache, failing), std::runtime_error);
  // These sources do not throw, and with no servers they would give an offset of 0 from a usable
  // cache. The exceptions below thus come from the state the first failure left in the cache.
  FakeSources working({});
  EXPECT_THROW(ntp_offset(cache, working.get()), std::runtime_error);
  EXPECT_THROW(ceremony_now(cache, working.get()), std::runtime_error);
}

// ---------------------------------------------------------------------------------------
// The ceremony clock

TEST(CeremonyNow, AClockBefore1970WithANegativeOffsetGivesZero) {
  FakeTimeServer behind({.reply = reply_at(kFakeUnixSecs, -10)});
  FakeSources sources({behind.address()});
  NtpOffsetLock cache;
  // Fills the cache while the wall clock still reads `kFakeUnixSecs`. The later steps move only
  // the wall clock and not the monotonic one, so the offset of -10 stays fresh.
  captured_stderr_of([&] { ASSERT_EQ(ntp_offset(cache, sources.get()), -10); });
  sources.set_wall_secs(-3600);
  // The reading before 1970 becomes 0 first, and 0 - 10 stops at 0. Likewise 5 - 10 gives 0 below,
  // while 15 - 10 gives 5.
  EXPECT_EQ(ceremony_now(cache, sources.get()), 0u);
  sources.set_wall_secs(5);
  EXPECT_EQ(ceremony_now(cache, sources.get()), 0u);
  sources.set_wall_secs(15);
  EXPECT_EQ(ceremony_now(cache, sources.get()), 5u);
}

TEST(CeremonyNow, SwitchedOffItIsTheSystemClockAndWritesNothing) {
  const ScopedEnv off(kNtpServerVar, "off");
  const std::string written = captured_stderr_of([] {
    // The real clock keeps running, so the ceremony time is checked against a reading on either
    // side of it and not for equality.
    const std::uint64_t before = system_unix_secs();
    const std::uint64_t now = ceremony_now();
    const std::uint64_t after = system_unix_secs();
    EXPECT_GE(now, before);
    EXPECT_LE(now, after);
    EXPECT_EQ(ntp_offset(), 0);
  });
  EXPECT_EQ(written, "");
}

}  // namespace
}  // namespace vyr::pairing
