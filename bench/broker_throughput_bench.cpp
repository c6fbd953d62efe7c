// Output throughput through the broker, beside the bare pseudo-terminal figure, the time
// from "spawn" to "spawned", the fan-out to one controller and 32 viewers, and the cost of
// idle seats.
//
// A driver that prints its own figures. The clients are deliberately cheap (they find the
// Base64 text of each "output" frame without parsing JSON, and read it in place), so the
// figure is the broker's. Every client decodes its Base64, as a real client must, four
// characters at a time. Every figure that matters is a ratio to another taken in the same
// run, measured the same way: the fan-out's single-client reference is the same interactive
// seat with its controller alone, run before and after it.
//   build/bench/broker_throughput_bench [megabytes]       throughput figures, in rounds
//       (VYR_BENCH_ROUNDS, default 3), with the medians of their ratios last
//   build/bench/broker_throughput_bench [megabytes] fanout  the fan-out alone (profiling)
//   build/bench/broker_throughput_bench [megabytes] single  its single client alone
//   ... fanout-count, single-count: the same with clients that only count their bytes
//   build/bench/broker_throughput_bench [megabytes] busy  what a busy machine costs a bare
//       pty: its rate with every CPU but two in a busy loop, against its rate alone
//   build/bench/broker_throughput_bench idle <seats>      one machine-readable line:
//       "idle seats=N rss_kib=R threads=T spawn_median_ms=S heap_kib=H" (R, T and H: the
//       process's growth from before the first seat to every seat spawned, idle and settled;
//       H is the heap handed out and not given back, where the allocator says)
// scripts/budget --table runs all of them and prints the table of figures.
#include <malloc.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "broker/broker.h"
#include "platform/local_socket.h"
#include "platform/process_sample.h"
#include "proto/base64.h"
#include "term/pty.h"
#include "figures.h"

namespace {

using Clock = std::chrono::steady_clock;
using Json = nlohmann::json;
using namespace vyr;

// 75 characters and a line end: the line length the reference figures use.
const char* kLine = "0123456789012345678901234567890123456789012345678901234567890123456789abcde";

std::string writer_script(std::size_t bytes) {
  return "yes " + std::string(kLine) + " | head -c " + std::to_string(bytes);
}

std::string frame(const std::string& kind, const Json& payload) {
  std::string body = Json{{"protocol_version", 1}, {"kind", kind}, {"payload", payload}}.dump();
  std::string out(4, '\0');
  auto n = static_cast<std::uint32_t>(body.size());
  out[0] = static_cast<char>(n >> 24);
  out[1] = static_cast<char>(n >> 16);
  out[2] = static_cast<char>(n >> 8);
  out[3] = static_cast<char>(n);
  return out + body;
}

// A client that reads frames and recognises a few kinds by scanning their bodies.
class RawClient {
 public:
  // Large enough that a client reading a fast seat costs one system call per many frames.
  static constexpr std::size_t kBigBuffer = 256 * 1024;
  explicit RawClient(const std::string& name, std::size_t buffer_bytes = kBigBuffer)
      : buffer_(buffer_bytes, '\0') {
    auto stream = platform::LocalStream::connect(name);
    if (!stream) {
      std::fprintf(stderr, "connect: %s\n", stream.error().text().c_str());
      std::exit(1);
    }
    stream_.emplace(std::move(*stream));
    send("hello", Json{{"protocol_version", 1}, {"role", "brain"}});
  }
  void send(const std::string& kind, const Json& payload) {
    (void)stream_->write_all(frame(kind, payload));
  }

  // Reads one frame body, a view into the read buffer valid until the next call; empty at
  // the end of the stream. Reads in large blocks so the client costs one system call per
  // many frames, and hands the body over in place, as a real client's parser reads it.
  std::string_view next() {
    for (;;) {
      if (end_ - begin_ >= 4) {
        auto* p = reinterpret_cast<const unsigned char*>(buffer_.data() + begin_);
        std::uint32_t n = (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) |
                          (std::uint32_t{p[2]} << 8) | p[3];
        if (end_ - begin_ >= 4 + std::size_t{n}) {
          std::string_view body(buffer_.data() + begin_ + 4, n);
          begin_ += 4 + n;
          return body;
        }
        if (buffer_.size() < 4 + std::size_t{n}) buffer_.resize(4 + std::size_t{n});
      }
      if (begin_ != 0) {
        std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
        end_ -= begin_;
        begin_ = 0;
      }
      auto got = stream_->read(
          std::as_writable_bytes(std::span(buffer_.data() + end_, buffer_.size() - end_)));
      if (!got || *got == 0) return {};
      end_ += *got;
    }
  }

  static bool is(std::string_view body, std::string_view kind) {
    // The kind comes first in every body the broker writes; finding it costs a few bytes.
    constexpr std::string_view key = "\"kind\":\"";
    auto at = body.find(key);
    if (at == std::string_view::npos) return false;
    auto rest = body.substr(at + key.size());
    return rest.size() > kind.size() && rest.substr(0, kind.size()) == kind &&
           rest[kind.size()] == '"';
  }

  // Bytes of chunk data in an "output" frame, from the length of its Base64 text.
  static std::size_t output_bytes(std::string_view body) {
    constexpr std::string_view key = "\"data_b64\":\"";
    auto at = body.find(key);
    if (at == std::string_view::npos) return 0;
    auto start = at + key.size();
    auto end = body.find('"', start);
    std::size_t chars = end - start;
    std::size_t pad = 0;
    if (chars >= 1 && body[end - 1] == '=') ++pad;
    if (chars >= 2 && body[end - 2] == '=') ++pad;
    return chars / 4 * 3 - pad;
  }

  // Decodes the Base64 text of an "output" frame into `out`, as a real client must;
  // returns the chunk's length.
  static std::size_t decode_output(std::string_view body, std::vector<unsigned char>& out) {
    constexpr std::string_view key = "\"data_b64\":\"";
    static const std::array<signed char, 256> value = [] {
      std::array<signed char, 256> table{};
      table.fill(-1);
      const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
      for (int i = 0; i < 64; ++i)
        table[static_cast<unsigned char>(a[i])] = static_cast<signed char>(i);
      return table;
    }();
    auto at = body.find(key);
    if (at == std::string_view::npos) return 0;
    auto start = at + key.size();
    auto end = body.find('"', start);
    std::string_view text = body.substr(start, end - start);
    out.resize(text.size() / 4 * 3);
    // Four characters to three bytes at a time, as a tuned client decodes; only the last
    // group may carry padding.
    std::size_t n = 0;
    std::size_t i = 0;
    auto at_char = [&](std::size_t k) {
      return static_cast<std::uint32_t>(value[static_cast<unsigned char>(text[k])]);
    };
    for (; i + 4 < text.size(); i += 4) {
      std::uint32_t v =
          (at_char(i) << 18) | (at_char(i + 1) << 12) | (at_char(i + 2) << 6) | at_char(i + 3);
      out[n] = static_cast<unsigned char>(v >> 16);
      out[n + 1] = static_cast<unsigned char>(v >> 8);
      out[n + 2] = static_cast<unsigned char>(v);
      n += 3;
    }
    std::uint32_t bits = 0;
    int held = 0;
    for (; i < text.size(); ++i) {
      signed char v = value[static_cast<unsigned char>(text[i])];
      if (v < 0) continue;  // the padding
      bits = (bits << 6) | static_cast<std::uint32_t>(v);
      held += 6;
      if (held >= 8) {
        held -= 8;
        out[n++] = static_cast<unsigned char>(bits >> held);
      }
    }
    return n;
  }

  // Reads until "exit" and, as "exit" overtakes output still on its way to the client,
  // on until `expected` bytes of chunk data have come, the viewer is evicted or the stream
  // ends (`shutdown`). Returns the chunk bytes seen and whether the viewer was evicted. A
  // client that stopped at "exit" would leave its last events unread and be evicted for it.
  std::pair<std::size_t, bool> drain_to_exit(bool decode, std::size_t expected) {
    std::size_t total = 0;
    std::vector<unsigned char> decoded;
    for (;;) {
      std::string_view body = next();
      if (body.empty()) return {total, false};
      if (is(body, "output")) {
        total += decode ? decode_output(body, decoded) : output_bytes(body);
        if (exited_.load() && total >= expected) return {total, false};
      } else if (is(body, "exit")) {
        exited_.store(true);
        if (total >= expected) return {total, false};
      } else if (is(body, "viewer_evicted")) {
        return {total, true};
      }
    }
  }
  bool exited() const { return exited_.load(); }
  // Ends the stream, from any thread: a reader waiting for output that will never come
  // (a controller that lost chunks) sees the end.
  void shutdown() const { stream_->shutdown(); }

  std::uint64_t wait_spawned() {
    for (;;) {
      std::string_view body = next();
      if (body.empty()) return 0;
      if (is(body, "spawned")) return Json::parse(body)["payload"]["session_id"];
      if (is(body, "error")) {
        std::fprintf(stderr, "spawn error: %.*s\n", static_cast<int>(body.size()), body.data());
        std::exit(1);
      }
    }
  }

  void wait_kind(const char* kind) {
    for (;;) {
      std::string_view body = next();
      if (body.empty() || is(body, kind)) return;
    }
  }

 private:
  std::optional<platform::LocalStream> stream_;
  std::atomic<bool> exited_{false};
  std::string buffer_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

double mb_per_s(std::size_t bytes, Clock::duration took) {
  return static_cast<double>(bytes) / 1e6 / std::chrono::duration<double>(took).count();
}

double bare_pty(std::size_t bytes) {
  std::vector<std::string> args{"-c", writer_script(bytes)};
  auto session = term::spawn_program("sh", args, term::pty_size(24, 80), std::nullopt, {});
  if (!session) {
    std::fprintf(stderr, "spawn: %s\n", session.error().text().c_str());
    std::exit(1);
  }
  auto reader = session->take_reader();
  if (!reader) std::exit(1);
  std::vector<std::byte> buffer(8192);
  std::size_t total = 0;
  auto start = Clock::now();
  for (;;) {
    auto n = reader->read(buffer);
    if (!n || *n == 0) break;
    total += *n;
  }
  auto took = Clock::now() - start;
  (void)session->wait_exit();
  return mb_per_s(total, took);
}

// What the machine itself takes from a figure measured with many threads busy: a bare
// pty's rate while every CPU but two runs a loop that shares nothing with it (no memory,
// no system call), as a ratio to its rate alone right before and after. A fan-out run
// keeps about that many CPUs busy. Where CPUs slow each other down (the virtual CPUs of a
// shared host), the seat's own writer loses speed before the broker does anything, and a
// fan-out ratio measured there carries that loss.
double busy_machine_ratio(std::size_t bytes) {
  cpu_set_t set;
  CPU_ZERO(&set);
  const int cpus = ::sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
  (void)bare_pty(bytes / 4);
  const double alone = bare_pty(bytes);
  std::atomic<bool> stop{false};
  std::vector<std::thread> loops;
  for (int i = 2; i < cpus; ++i)
    loops.emplace_back([&stop] {
      while (!stop.load(std::memory_order_relaxed)) {
      }
    });
  const double busy = bare_pty(bytes);
  stop.store(true);
  for (std::thread& t : loops) t.join();
  const double alone2 = bare_pty(bytes);
  std::printf("bare pty alone %.1f MB/s, with %d busy CPUs %.1f MB/s, alone %.1f MB/s\n", alone,
              std::max(cpus - 2, 0), busy, alone2);
  return busy / ((alone + alone2) / 2);
}

Json spawn_req(const std::string& program, std::vector<std::string> args) {
  return Json{{"program", program}, {"args", args}, {"rows", 24}, {"cols", 80}};
}

// What the seat's terminal makes of `bytes` of the writer's output: every line end gains
// a carriage return.
std::size_t cooked_bytes(std::size_t bytes) {
  return bytes + bytes / (std::strlen(kLine) + 1);
}

// What one client read: chunk bytes, whether it was evicted, when it finished.
struct Figure {
  std::size_t bytes = 0;
  bool evicted = false;
  Clock::time_point end;
};

// Runs `clients` to the end of their output on threads of their own, started together by
// `begin`; those still waiting `kTailWait` after the first saw "exit" are cut off.
std::vector<Figure> read_all(const std::vector<RawClient*>& clients, bool decode,
                             std::size_t expected, const std::function<void()>& begin) {
  // Far longer than the tail of queued output takes to arrive.
  constexpr auto kTailWait = std::chrono::seconds(5);
  std::vector<Figure> figures(clients.size());
  std::atomic<bool> go{false};
  std::atomic<std::size_t> finished{0};
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < clients.size(); ++i) {
    threads.emplace_back([&, i] {
      while (!go.load()) std::this_thread::yield();
      auto [total, evicted] = clients[i]->drain_to_exit(decode, expected);
      figures[i] = Figure{total, evicted, Clock::now()};
      ++finished;
    });
  }
  begin();
  go.store(true);
  std::optional<Clock::time_point> first_exit;
  while (finished.load() < clients.size()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (!first_exit && std::any_of(clients.begin(), clients.end(),
                                   [](const RawClient* c) { return c->exited(); })) {
      first_exit = Clock::now();
    }
    if (first_exit && Clock::now() - *first_exit > kTailWait) {
      for (const RawClient* c : clients) c->shutdown();
      break;
    }
  }
  for (auto& t : threads) t.join();
  return figures;
}

double one_controller(const std::string& name, std::size_t bytes) {
  RawClient c(name);
  Clock::time_point start;
  auto figures = read_all({&c}, true, cooked_bytes(bytes), [&] {
    start = Clock::now();
    c.send("spawn", spawn_req("sh", {"-c", writer_script(bytes)}));
  });
  return mb_per_s(figures[0].bytes, figures[0].end - start);
}

void spawn_latency(const std::string& name) {
  RawClient c(name);
  std::vector<double> ms;
  for (int i = 0; i < 100; ++i) {
    auto start = Clock::now();
    c.send("spawn", spawn_req("sh", {}));
    std::uint64_t sid = c.wait_spawned();
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    c.send("kill", Json{{"session_id", sid}});
  }
  std::sort(ms.begin(), ms.end());
  std::printf("spawn to spawned, median of 100 seats: %.3f ms (min %.3f, max %.3f)\n", ms[50],
              ms.front(), ms.back());
}

// Per-client figures of one seat streaming to its controller and `viewers` viewers.
struct Streamed {
  double mean = 0;     // MB/s of chunk data per client
  double slowest = 0;  // MB/s of the slowest client
  int evicted = 0;
  double kept_mean = 0;  // MB/s per client of the clients never evicted (the whole output)
};

// One interactive shell told to write `bytes`, read by its controller and `viewers`
// viewers, every one of them decoding its Base64 as a real client must. With no viewers this
// is the single-client reference the fan-out is compared with: the same seat, the same
// client, the same clock.
Streamed stream_to(const std::string& name, std::size_t bytes, int viewers, bool decode = true) {
  RawClient owner(name);
  owner.send("spawn", spawn_req("sh", {}));
  std::uint64_t sid = owner.wait_spawned();
  std::vector<std::unique_ptr<RawClient>> watchers;
  for (int i = 0; i < viewers; ++i) {
    watchers.push_back(std::make_unique<RawClient>(name));
    watchers.back()->send("subscribe",
                          Json{{"session_id", sid}, {"from_seq", 0}, {"intent", "viewer"}});
    watchers.back()->wait_kind("subscribed");
  }
  std::vector<RawClient*> clients;
  for (auto& w : watchers) clients.push_back(w.get());
  clients.push_back(&owner);
  std::string b64 = vyr::proto::encode_b64(writer_script(bytes) + "; exit\n");
  Clock::time_point start;
  std::vector<Figure> figures = read_all(clients, decode, cooked_bytes(bytes), [&] {
    start = Clock::now();
    owner.send("input", Json{{"session_id", sid}, {"data_b64", b64}});
  });
  Streamed out;
  out.slowest = 1e18;
  double sum = 0;
  double kept_sum = 0;
  for (const Figure& f : figures) {
    double rate = mb_per_s(f.bytes, f.end - start);
    out.slowest = std::min(out.slowest, rate);
    sum += rate;
    out.evicted += f.evicted ? 1 : 0;
    kept_sum += f.evicted ? 0 : rate;
  }
  out.mean = sum / static_cast<double>(figures.size());
  const auto kept = static_cast<double>(figures.size()) - out.evicted;
  out.kept_mean = kept > 0 ? kept_sum / kept : 0;
  return out;
}

// The fan-out between two single-client runs of the same seat, so a machine whose load
// drifts during the run moves both sides of the ratio alike.
struct FanOut {
  double per_client = 0;  // mean per client, as a ratio to the controller alone
  double slowest = 0;     // the slowest client, as that ratio
};

FanOut fan_out(const std::string& name, std::size_t bytes, double bare) {
  constexpr int kViewers = 32;
  Streamed one = stream_to(name, bytes, 0);
  Streamed many = stream_to(name, bytes, kViewers);
  Streamed one2 = stream_to(name, bytes, 0);
  const double single = (one.mean + one2.mean) / 2;
  std::printf("one interactive seat, its controller alone: %.1f MB/s, then %.1f MB/s\n", one.mean,
              one2.mean);
  std::printf(
      "fan-out, 1 controller + %d viewers: per client mean %.1f MB/s, slowest %.1f MB/s "
      "(%.2fx / %.2fx the single-client figure, %.2fx / %.2fx the bare figure); evicted: %d "
      "(the others: %.1f MB/s, %.2fx)\n",
      kViewers, many.mean, many.slowest, many.mean / single, many.slowest / single,
      many.mean / bare, many.slowest / bare, many.evicted, many.kept_mean, many.kept_mean / single);
  return {many.mean / single, many.slowest / single};
}

// Threads of this process now; 0 where the system does not list them.
std::size_t thread_count() {
  std::error_code ec;
  std::size_t n = 0;
  for (std::filesystem::directory_iterator it("/proc/self/task", ec), end; !ec && it != end;
       it.increment(ec)) {
    ++n;
  }
  return n;
}

// Bytes of heap the allocator has handed out and not had back; 0 where it does not say.
std::uint64_t heap_in_use() {
#if defined(__GLIBC__)
  const struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
#else
  return 0;
#endif
}

// `seats` idle `sh` seats, each spawned by a client of its own that stays connected, as
// the dormant-seat measurement does; the process's growth is the broker's cost plus the
// clients' small share.
void idle_seats(const std::string& name, std::size_t seats) {
  // Long enough for every shell to print its prompt and every broker thread that idles to
  // park or give itself back, as the dormant-seat measurement's own settling time.
  constexpr std::chrono::milliseconds kSettle{3000};
  // Each client only reads "spawned" and a prompt: a small buffer keeps its share small.
  constexpr std::size_t kClientBuffer = 4096;
  auto self = platform::current_process_id();
  const std::uint64_t rss_before =
      platform::sample_process(self).value_or(platform::ProcessSample{}).working_set_bytes;
  const std::size_t threads_before = thread_count();
  const std::uint64_t heap_before = heap_in_use();
  std::vector<std::unique_ptr<RawClient>> clients;
  std::vector<double> ms;
  clients.reserve(seats);
  ms.reserve(seats);
  for (std::size_t i = 0; i < seats; ++i) {
    auto start = Clock::now();
    clients.push_back(std::make_unique<RawClient>(name, kClientBuffer));
    clients.back()->send("spawn", spawn_req("sh", {}));
    if (clients.back()->wait_spawned() == 0) {
      std::fprintf(stdout, "idle seats=%zu failed at seat %zu\n", seats, i);
      std::exit(1);
    }
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  std::this_thread::sleep_for(kSettle);
  const std::uint64_t rss_after =
      platform::sample_process(self).value_or(platform::ProcessSample{}).working_set_bytes;
  const std::size_t threads_after = thread_count();
  const std::uint64_t heap_after = heap_in_use();
  std::sort(ms.begin(), ms.end());
  std::printf(
      "idle seats=%zu rss_kib=%.1f threads=%zu spawn_median_ms=%.3f heap_kib=%.1f\n", seats,
      static_cast<double>(rss_after > rss_before ? rss_after - rss_before : 0) / 1024.0,
      threads_after > threads_before ? threads_after - threads_before : 0,
      ms.empty() ? 0.0 : ms[ms.size() / 2],
      static_cast<double>(heap_after > heap_before ? heap_after - heap_before : 0) / 1024.0);
}

}  // namespace

int main(int argc, char** argv) {
  const bool idle = argc > 2 && std::string(argv[1]) == "idle";
  std::size_t mb = argc > 1 && !idle ? std::strtoul(argv[1], nullptr, 10) : 128;
  std::size_t bytes = mb * 1000 * 1000;
  // The broker writes one always-on trace line per chunk; keep them off the terminal.
  if (!std::getenv("VYR_BENCH_KEEP_STDERR")) (void)std::freopen("/dev/null", "w", stderr);

  // "fanout" or "single" as a second argument runs only that stream, for profiling it;
  // "fanout-count" and "single-count" have the clients count their bytes without decoding
  // them, to show what the clients' own work costs the figure; "busy" needs no broker.
  const std::string only = argc > 2 ? argv[2] : "";
  if (only == "busy") {
    const int rounds = bench::rounds_from_env(3);
    std::vector<double> ratios;
    for (int round = 0; round < rounds; ++round) ratios.push_back(busy_machine_ratio(bytes));
    std::printf("median of %d rounds: a bare pty with all CPUs but two busy %.2fx its rate alone\n",
                rounds, bench::median(ratios));
    std::fflush(stdout);
    std::_Exit(0);
  }

  std::string name = "vyr-bench-" + std::to_string(::getpid());
  auto dir = std::filesystem::temp_directory_path() / name;
  std::filesystem::create_directories(dir);
  auto bound = broker::BrokerServer::bind(name, dir / "effects.log", nullptr);
  if (!bound) {
    std::printf("bind: %s\n", bound.error().text().c_str());
    return 1;
  }
  auto server = *bound;
  std::thread serve([server] { (void)broker::BrokerServer::serve(server); });

  if (only == "fanout" || only == "single" || only == "fanout-count" || only == "single-count") {
    const int viewers = only.starts_with("fanout") ? 32 : 0;
    Streamed got = stream_to(name, bytes / 2, viewers, !only.ends_with("-count"));
    std::printf(
        "%d viewers: per client mean %.1f MB/s, slowest %.1f MB/s; evicted: %d (the others: "
        "%.1f MB/s)\n",
        viewers, got.mean, got.slowest, got.evicted, got.kept_mean);
    std::fflush(stdout);
    std::filesystem::remove_all(dir);
    std::_Exit(0);
  }
  if (idle) {
    idle_seats(name, std::strtoul(argv[2], nullptr, 10));
    std::fflush(stdout);
    // The seats die with the process: the broker's clean-up is not what is measured.
    std::filesystem::remove_all(dir);
    std::_Exit(0);
  }
  // Rounds, each with its own references run right before and after, so a spell of load
  // on the machine falls on both sides of a ratio; the summary gives the medians.
  const int rounds = bench::rounds_from_env(3);
  std::vector<double> controller, fan_mean, fan_slowest;
  for (int round = 1; round <= rounds; ++round) {
    std::printf("round %d of %d\n", round, rounds);
    // Not counted: the first pty run after a pause, or after the last round's fan-out,
    // comes out well below the next one.
    (void)bare_pty(bytes / 4);
    double bare = bare_pty(bytes);
    double single = one_controller(name, bytes);
    double bare2 = bare_pty(bytes);
    std::printf("bare pty (8 KiB reads): %.1f MB/s, then %.1f MB/s\n", bare, bare2);
    const double bare_mean = (bare + bare2) / 2;
    std::printf(
        "broker, one controller decoding Base64: %.1f MB/s of chunk data (%.2fx the bare "
        "figure)\n",
        single, single / bare_mean);
    controller.push_back(single / bare_mean);
    if (round == 1) spawn_latency(name);
    FanOut fan = fan_out(name, bytes / 2, bare_mean);
    fan_mean.push_back(fan.per_client);
    fan_slowest.push_back(fan.slowest);
  }
  std::printf(
      "medians of %d rounds: one controller %.2fx the bare figure; fan-out per client %.2fx "
      "(slowest %.2fx) the single-client figure\n",
      rounds, bench::median(controller), bench::median(fan_mean),
      bench::median(fan_slowest));

  server->stop_accepting();
  serve.join();
  std::filesystem::remove_all(dir);
  std::fflush(stdout);
  std::_Exit(0);
}
