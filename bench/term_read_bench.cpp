// Output throughput of a seat: a child writing as fast as it can, read through the seat's
// reader into a counting sink, beside the same child on a bare pseudo terminal read in
// 8192-byte chunks by a tight loop. Prints both figures and their ratio.
//
// Usage: term_read_bench [bytes per run, default 256 MiB] [rounds, default 3]
#include <fcntl.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <utility>
#include <vector>

#include "term/pty.h"
#include "term/reader.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Run {
  std::uint64_t bytes = 0;
  double seconds = 0;
  double mb_per_s() const { return static_cast<double>(bytes) / seconds / 1e6; }
};

// The bare figure: the child on a pty of our own, read with plain blocking reads.
Run bare_run(const std::string& count) {
  int master = -1;
  winsize ws{24, 80, 0, 0};
  auto start = Clock::now();
  pid_t pid = ::forkpty(&master, nullptr, nullptr, &ws);
  if (pid == 0) {
    ::execlp("head", "head", "-c", count.c_str(), "/dev/zero", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  if (pid < 0) {
    std::perror("forkpty");
    std::exit(1);
  }
  std::vector<char> buffer(8192);
  Run run;
  for (;;) {
    ssize_t n = ::read(master, buffer.data(), buffer.size());
    if (n > 0) {
      run.bytes += static_cast<std::uint64_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;  // EIO: the child side is gone
  }
  run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  ::close(master);
  ::waitpid(pid, nullptr, 0);
  return run;
}

class CountingSink {
 public:
  CountingSink(std::uint64_t* count, std::promise<void> done)
      : count_(count), done_(std::move(done)) {}
  CountingSink(CountingSink&& other) noexcept
      : count_(std::exchange(other.count_, nullptr)), done_(std::move(other.done_)) {}
  ~CountingSink() {
    if (count_) done_.set_value();
  }
  void operator()(std::span<const std::byte> chunk) { *count_ += chunk.size(); }

 private:
  std::uint64_t* count_;
  std::promise<void> done_;
};

// The seat's figure: the same child through spawn, the reader thread and a sink.
Run seat_run(const std::string& count) {
  std::uint64_t bytes = 0;
  std::promise<void> done;
  auto finished = done.get_future();
  auto start = Clock::now();
  auto session =
      vyr::term::spawn_program("head", std::vector<std::string>{"-c", count, "/dev/zero"},
                               vyr::term::pty_size(24, 80), std::nullopt, {});
  if (!session) {
    std::fprintf(stderr, "%s\n", session.error().text().c_str());
    std::exit(1);
  }
  auto reader = vyr::term::attach_reader(*session, CountingSink(&bytes, std::move(done)));
  if (!reader) {
    std::fprintf(stderr, "%s\n", reader.error().text().c_str());
    std::exit(1);
  }
  finished.wait();
  Run run{bytes, std::chrono::duration<double>(Clock::now() - start).count()};
  (void)session->wait_exit();
  return run;
}

}  // namespace

int main(int argc, char** argv) {
  std::uint64_t total = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 256ull << 20;
  int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  std::string count = std::to_string(total);
  std::vector<double> bare, seat;
  // Alternate the two so drift of the machine touches both alike.
  for (int i = 0; i < rounds; ++i) {
    Run b = bare_run(count);
    Run s = seat_run(count);
    if (b.bytes != total || s.bytes != total) {
      std::fprintf(stderr, "short read: bare %llu, seat %llu of %llu\n",
                   static_cast<unsigned long long>(b.bytes),
                   static_cast<unsigned long long>(s.bytes),
                   static_cast<unsigned long long>(total));
      return 1;
    }
    bare.push_back(b.mb_per_s());
    seat.push_back(s.mb_per_s());
    std::printf("round %d: bare %.1f MB/s, seat reader %.1f MB/s\n", i + 1, b.mb_per_s(),
                s.mb_per_s());
  }
  std::sort(bare.begin(), bare.end());
  std::sort(seat.begin(), seat.end());
  double bare_median = bare[bare.size() / 2];
  double seat_median = seat[seat.size() / 2];
  std::printf(
      "median of %d rounds of %llu bytes: bare pty %.1f MB/s, seat reader %.1f MB/s, "
      "ratio %.3f\n",
      rounds, static_cast<unsigned long long>(total), bare_median, seat_median,
      seat_median / bare_median);
  return 0;
}
