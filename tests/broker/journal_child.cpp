// A process that uses the run-once journal and then waits to be killed, so tests can end
// it with SIGKILL at a known point of an operation.
//
//   journal_child <path> in-effect <op_id>     dies inside the effect
//   journal_child <path> after-reply <op_id>   dies after the operation completed
//   journal_child <path> torn <op_id> <text>   completes op_id, then dies in the middle of
//                                              appending <text> (no line end)
//   journal_child <path> file-limit <bytes> <op_id>
//                                              runs op_id with the file size capped, so its
//                                              journal line cannot be written whole
//
// Each mode prints one word on standard output when it reaches its point.
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "broker/effect.h"

namespace {

using vyr::broker::EffectJournal;
using vyr::broker::EffectKind;

void say(const char* word) {
  std::printf("%s\n", word);
  std::fflush(stdout);
}

[[noreturn]] void wait_for_kill() {
  for (;;) ::pause();
}

std::uint64_t number(const char* text) {
  return std::strtoull(text, nullptr, 10);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) return 2;
  const std::string path = argv[1];
  const std::string mode = argv[2];

  if (mode == "file-limit") {
    // The cap makes the write come up short; the signal it raises would end us first.
    std::signal(SIGXFSZ, SIG_IGN);
    auto journal = EffectJournal::open(path);
    if (!journal) return 3;
    rlimit cap{};
    cap.rlim_cur = cap.rlim_max = number(argv[3]);
    if (::setrlimit(RLIMIT_FSIZE, &cap) != 0) return 4;
    bool ran = false;
    auto outcome = (*journal)->run(0, number(argv[4]), EffectKind::NetDial, [&] {
      ran = true;
      return vyr::Status{};
    });
    say(outcome ? "ok" : (ran ? "failed-after-effect" : "failed-before-effect"));
    return 0;
  }

  auto journal = EffectJournal::open(path);
  if (!journal) return 3;
  const std::uint64_t op_id = number(argv[3]);

  if (mode == "in-effect") {
    (void)(*journal)->run(0, op_id, EffectKind::NetDial, []() -> vyr::Status {
      say("in-effect");
      wait_for_kill();
    });
  } else if (mode == "after-reply") {
    auto outcome = (*journal)->run(0, op_id, EffectKind::NetSend, [] { return vyr::Status{}; });
    if (!outcome) return 5;
    say("replied");
    wait_for_kill();
  } else if (mode == "torn" && argc >= 5) {
    auto outcome = (*journal)->run(0, op_id, EffectKind::NetSend, [] { return vyr::Status{}; });
    if (!outcome) return 5;
    {
      std::ofstream tail(path, std::ios::app | std::ios::binary);
      tail << argv[4];
    }
    say("torn");
    wait_for_kill();
  }
  return 2;
}
