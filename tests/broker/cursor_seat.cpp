// A seat program for the cursor-reply tests: it asks for the cursor position while its
// input is backed up and keeps printing without reading that input, as a full-screen
// program busy drawing would.
//
//   cursor_seat <client input bytes>
//
// 1. Turns off line editing and echo, so input queues up byte for byte, then prints READY.
// 2. Waits until some of the client's input has queued up on its terminal.
// 3. kQueries times: writes the cursor query, then kFillerPerQuery bytes of filler.
// 4. Only then reads its input: the client's bytes (anything but a reply) and the replies,
//    until it has all the client's bytes and one reply per query.
// 5. Prints "REPLIES <n>", then "AT" and, for every reply, how many client bytes came
//    before it, then DONE.
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr std::string_view kQuery = "\x1b[6n";
constexpr std::string_view kReply = "\x1b[1;1R";
constexpr std::size_t kQueries = 16;
constexpr std::size_t kFillerPerQuery = 64 * 1024;
// Client bytes queued on the terminal before the first query: the input side is busy.
constexpr int kQueuedBeforeQuery = 2048;
// A program left behind by a failed test must not live on for ever.
constexpr unsigned kLifeLimitSeconds = 120;

void write_out(std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(STDOUT_FILENO, text.data(), text.size());
    if (n <= 0) std::exit(3);
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

void raw_input() {
  termios mode{};
  if (::tcgetattr(STDIN_FILENO, &mode) != 0) std::exit(2);
  mode.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ISIG | IEXTEN);
  mode.c_iflag &= ~static_cast<tcflag_t>(IXON | ICRNL | INLCR | IGNCR | ISTRIP);
  mode.c_cc[VMIN] = 1;
  mode.c_cc[VTIME] = 0;
  if (::tcsetattr(STDIN_FILENO, TCSANOW, &mode) != 0) std::exit(2);
}

void wait_for_queued_input() {
  for (;;) {
    int queued = 0;
    if (::ioctl(STDIN_FILENO, FIONREAD, &queued) != 0) std::exit(2);
    if (queued >= kQueuedBeforeQuery) return;
    ::usleep(1000);
  }
}

}  // namespace

int main(int argc, char** argv) {
  ::alarm(kLifeLimitSeconds);
  if (argc != 2) return 2;
  const std::size_t client_bytes = std::strtoull(argv[1], nullptr, 10);
  raw_input();
  write_out("READY\n");
  wait_for_queued_input();

  const std::string filler_line = std::string(63, 'x') + "\n";
  for (std::size_t q = 0; q < kQueries; ++q) {
    write_out(kQuery);
    for (std::size_t n = 0; n < kFillerPerQuery; n += filler_line.size()) write_out(filler_line);
  }
  write_out("PRINTED\n");

  std::size_t client_seen = 0;
  std::vector<std::size_t> replies_at;
  std::string pending;  // a possible reply, cut by a read
  char buffer[4096];
  while (client_seen < client_bytes || replies_at.size() < kQueries) {
    ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (n <= 0) return 4;
    for (ssize_t i = 0; i < n; ++i) {
      pending.push_back(buffer[i]);
      if (kReply.starts_with(pending)) {
        if (pending.size() == kReply.size()) {
          replies_at.push_back(client_seen);
          pending.clear();
        }
        continue;
      }
      // Not a reply after all: those bytes were the client's.
      client_seen += pending.size();
      pending.clear();
    }
  }
  std::string report = "REPLIES " + std::to_string(replies_at.size()) + "\nAT";
  for (std::size_t at : replies_at) report += " " + std::to_string(at);
  report += "\nDONE\n";
  write_out(report);
  return 0;
}
