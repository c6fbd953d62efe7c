// What the two test programs share: argument parsing, where their standard error goes, and
// the wait for the end of their life, so a test that dies still ends them. That end is the
// end of standard input (the test closed it or died), and on POSIX also SIGTERM; on Windows
// a test that kills a program terminates it, which needs nothing from the program.
#pragma once

#if defined(_WIN32)
#include <windows.h>
#else
#include <signal.h>
#include <unistd.h>
#endif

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

#if defined(_WIN32)

// Nothing to block: only the end of standard input ends a program here.
inline void block_termination() {}

// Returns once standard input ends (the test closed it or died).
inline void wait_for_end() {
  HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
  char sink[256];
  DWORD got = 0;
  while (ReadFile(input, sink, sizeof sink, &got, nullptr) && got > 0) {
  }
}

#else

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

#endif

// One line on standard output, flushed at once: the test reads it through a pipe.
inline void say(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

[[noreturn]] inline void die(const std::string& why) {
  std::fputs((why + "\n").c_str(), stderr);
  std::exit(2);
}

// Sends standard error to the file at `path` from here on, so a test can read what the
// program wrote there. Ends the program when the file cannot be made.
inline void send_errors_to(const std::string& path) {
  if (std::freopen(path.c_str(), "wb", stderr) == nullptr) std::exit(2);
}

}  // namespace vyr::e2e
