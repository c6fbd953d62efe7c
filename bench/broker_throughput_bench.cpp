// Output throughput through the broker, beside the bare pseudo-terminal figure, the time
// from "spawn" to "spawned", the fan-out to one controller and 32 viewers, and the cost of
// idle seats.
//
// A driver that prints its own figures. The clients are deliberately cheap (they find the
// Base64 text of each "output" frame without parsing JSON), so the figure is the broker's.
// The single controller decodes its Base64, as a real client must; the fan-out clients
// only count it. Every figure that matters is a ratio to another taken in the same run.
//   build/bench/broker_throughput_bench [megabytes]       throughput figures
//   build/bench/broker_throughput_bench [megabytes] fanout  the fan-out alone (profiling)
//   build/bench/broker_throughput_bench idle <seats>      one machine-readable line:
//       "idle seats=N rss_kib=R threads=T spawn_median_ms=S heap_kib=H" (R, T and H: the
//       process's growth from before the first seat to every seat spawned, idle and settled;
//       H is the heap handed out and not given back, where the allocator says)
// scripts/budget --table runs all of them and prints the table of figures.
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "broker/broker.h"
#include "platform/local_socket.h"
#include "platform/process_sample.h"
#include "term/pty.h"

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

  // Reads one frame body; empty at the end of the stream. Reads in large blocks so the
  // client costs one system call per many frames.
  const std::string& next() {
    body_.clear();
    for (;;) {
      if (end_ - begin_ >= 4) {
        auto* p = reinterpret_cast<const unsigned char*>(buffer_.data() + begin_);
        std::uint32_t n = (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) |
                          (std::uint32_t{p[2]} << 8) | p[3];
        if (end_ - begin_ >= 4 + std::size_t{n}) {
          body_.assign(buffer_.data() + begin_ + 4, n);
          begin_ += 4 + n;
          return body_;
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
      if (!got || *got == 0) return body_;
      end_ += *got;
    }
  }

  static bool is(const std::string& body, const char* kind) {
    std::string key = std::string("\"kind\":\"") + kind + "\"";
    return body.find(key) != std::string::npos;
  }

  // Bytes of chunk data in an "output" frame, from the length of its Base64 text.
  static std::size_t output_bytes(const std::string& body) {
    static const std::string key = "\"data_b64\":\"";
    auto at = body.find(key);
    if (at == std::string::npos) return 0;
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
  static std::size_t decode_output(const std::string& body, std::vector<unsigned char>& out) {
    static const std::string key = "\"data_b64\":\"";
    static const std::array<signed char, 256> value = [] {
      std::array<signed char, 256> table{};
      table.fill(-1);
      const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
      for (int i = 0; i < 64; ++i)
        table[static_cast<unsigned char>(a[i])] = static_cast<signed char>(i);
      return table;
    }();
    auto at = body.find(key);
    if (at == std::string::npos) return 0;
    auto start = at + key.size();
    auto end = body.find('"', start);
    out.resize((end - start) / 4 * 3);
    std::size_t n = 0;
    std::uint32_t bits = 0;
    int held = 0;
    for (std::size_t i = start; i < end; ++i) {
      signed char v = value[static_cast<unsigned char>(body[i])];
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

  // Reads until "exit"; returns the chunk bytes seen and whether the viewer was evicted.
  std::pair<std::size_t, bool> drain_to_exit(bool decode = false) {
    std::size_t total = 0;
    std::vector<unsigned char> decoded;
    for (;;) {
      const std::string& body = next();
      if (body.empty()) return {total, false};
      if (is(body, "output"))
        total += decode ? decode_output(body, decoded) : output_bytes(body);
      else if (is(body, "exit"))
        return {total, false};
      else if (is(body, "viewer_evicted"))
        return {total, true};
    }
  }

  std::uint64_t wait_spawned() {
    for (;;) {
      const std::string& body = next();
      if (body.empty()) return 0;
      if (is(body, "spawned")) return Json::parse(body)["payload"]["session_id"];
      if (is(body, "error")) {
        std::fprintf(stderr, "spawn error: %s\n", body.c_str());
        std::exit(1);
      }
    }
  }

  void wait_kind(const char* kind) {
    for (;;) {
      const std::string& body = next();
      if (body.empty() || is(body, kind)) return;
    }
  }

 private:
  std::optional<platform::LocalStream> stream_;
  std::string body_;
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

Json spawn_req(const std::string& program, std::vector<std::string> args) {
  return Json{{"program", program}, {"args", args}, {"rows", 24}, {"cols", 80}};
}

double one_controller(const std::string& name, std::size_t bytes) {
  RawClient c(name);
  auto start = Clock::now();
  c.send("spawn", spawn_req("sh", {"-c", writer_script(bytes)}));
  auto [total, evicted] = c.drain_to_exit(true);
  return mb_per_s(total, Clock::now() - start);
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

void fan_out(const std::string& name, std::size_t bytes, double single, double bare) {
  constexpr int kViewers = 32;
  RawClient owner(name);
  owner.send("spawn", spawn_req("sh", {}));
  std::uint64_t sid = owner.wait_spawned();
  std::vector<std::unique_ptr<RawClient>> viewers;
  for (int i = 0; i < kViewers; ++i) {
    viewers.push_back(std::make_unique<RawClient>(name));
    viewers.back()->send("subscribe",
                         Json{{"session_id", sid}, {"from_seq", 0}, {"intent", "viewer"}});
    viewers.back()->wait_kind("subscribed");
  }
  struct Figure {
    std::size_t bytes = 0;
    bool evicted = false;
    Clock::time_point end;
  };
  std::vector<Figure> figures(kViewers + 1);
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  auto run = [&](RawClient* c, Figure* f) {
    while (!go.load()) std::this_thread::yield();
    auto [total, evicted] = c->drain_to_exit();
    f->bytes = total;
    f->evicted = evicted;
    f->end = Clock::now();
  };
  for (int i = 0; i < kViewers; ++i) threads.emplace_back(run, viewers[i].get(), &figures[i]);
  threads.emplace_back(run, &owner, &figures[kViewers]);
  auto start = Clock::now();
  std::string line = writer_script(bytes) + "; exit\n";
  std::string b64;
  {
    static const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::size_t i = 0;
    for (; i + 2 < line.size(); i += 3) {
      std::uint32_t v = (std::uint32_t(static_cast<unsigned char>(line[i])) << 16) |
                        (std::uint32_t(static_cast<unsigned char>(line[i + 1])) << 8) |
                        static_cast<unsigned char>(line[i + 2]);
      for (int s = 18; s >= 0; s -= 6) b64 += a[(v >> s) & 63];
    }
    if (i < line.size()) {
      std::uint32_t v = std::uint32_t(static_cast<unsigned char>(line[i])) << 16;
      if (i + 1 < line.size()) v |= std::uint32_t(static_cast<unsigned char>(line[i + 1])) << 8;
      b64 += a[(v >> 18) & 63];
      b64 += a[(v >> 12) & 63];
      b64 += i + 1 < line.size() ? a[(v >> 6) & 63] : '=';
      b64 += '=';
    }
  }
  go.store(true);
  owner.send("input", Json{{"session_id", sid}, {"data_b64", b64}});
  for (auto& t : threads) t.join();
  double worst = 1e18;
  double sum = 0;
  int evicted = 0;
  for (const Figure& f : figures) {
    double rate = mb_per_s(f.bytes, f.end - start);
    worst = std::min(worst, rate);
    sum += rate;
    evicted += f.evicted ? 1 : 0;
  }
  double mean = sum / static_cast<double>(figures.size());
  std::printf(
      "fan-out, 1 controller + %d viewers: per client mean %.1f MB/s, slowest %.1f MB/s "
      "(%.2fx / %.2fx the single-client figure, %.2fx / %.2fx the bare figure); evicted: %d\n",
      kViewers, mean, worst, mean / single, worst / single, mean / bare, worst / bare, evicted);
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

  // "fanout" as a second argument runs only the fan-out, for profiling it.
  if (argc > 2 && std::string(argv[2]) == "fanout") {
    fan_out(name, bytes / 2, 1.0, 1.0);
    std::fflush(stdout);
    std::_Exit(0);
  }
  if (idle) {
    idle_seats(name, std::strtoul(argv[2], nullptr, 10));
    std::fflush(stdout);
    // The seats die with the process: the broker's clean-up is not what is measured.
    std::filesystem::remove_all(dir);
    std::_Exit(0);
  }
  double bare = bare_pty(bytes);
  double single = one_controller(name, bytes);
  double bare2 = bare_pty(bytes);
  std::printf("bare pty (8 KiB reads): %.1f MB/s, then %.1f MB/s\n", bare, bare2);
  const double bare_mean = (bare + bare2) / 2;
  std::printf(
      "broker, one controller decoding Base64: %.1f MB/s of chunk data (%.2fx the bare "
      "figure)\n",
      single, single / bare_mean);
  spawn_latency(name);
  fan_out(name, bytes / 2, single, bare_mean);

  server->stop_accepting();
  serve.join();
  std::filesystem::remove_all(dir);
  std::fflush(stdout);
  std::_Exit(0);
}
