// What the two test programs share: argument parsing and the wait for the end of their
// life (SIGTERM or the end of standard input), so a test that dies still ends them.
#pragma once

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>

namespace vyr::e2e {

// "--name value" pairs; none when an argument is unknown, repeated or lacks its value.
inline std::optional<std::map<std::string, std::string>> parse_args(
    int argc, char** argv, const std::set<std::string>& known) {
  std::map<std::string, std::string> out;
  for (int i = 1; i < argc; i += 2) {
    const std::string name = argv[i];
    if (!known.contains(name) || i + 1 >= argc || out.contains(name)) return std::nullopt;
    out.emplace(name, argv[i + 1]);
  }
  return out;
}

// Blocks SIGTERM in the calling thread and in every thread started after this call, so
// `wait_for_end` alone receives it. Call before any thread starts.
inline void block_termination() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

// Returns once SIGTERM arrives or standard input ends (the test closed it or died).
inline void wait_for_end() {
  // The reader stays blocked in read() when the signal comes first; it dies with the process.
  std::thread([] {
    char sink[256];
    while (::read(STDIN_FILENO, sink, sizeof sink) > 0) {
    }
    ::kill(::getpid(), SIGTERM);
  }).detach();
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  int received = 0;
  sigwait(&set, &received);
}

// One line on standard output, flushed at once: the test reads it through a pipe.
inline void say(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

[[noreturn]] inline void die(const std::string& why) {
  std::fputs((why + "\n").c_str(), stderr);
  std::exit(2);
}

}  // namespace vyr::e2e
