// A shell script started on a pseudo terminal of its own, for the tests of the terminal
// seam and of everything built on it. Portable: the Windows tests start theirs the same way.
#pragma once

#include <chrono>
#include <stdexcept>
#include <string>
#include <utility>

#include "platform/pty.h"

namespace vyr::platform::testing {

// Generous: a loaded CI machine may be slow, and a passing test never waits this long.
inline constexpr std::chrono::seconds kPatience{30};

// A child under `sh -c script` on a fresh 24x80 terminal. Our copy of the child side is
// closed before this returns, so the output ends once the child and its descendants do.
struct ShTerminal {
  PtyMaster master;
  PtyChild child;
};

inline ShTerminal start_sh(const std::string& script) {
  auto pair = open_pty(PtySize{.rows = 24, .cols = 80});
  if (!pair) throw std::runtime_error(pair.error().text());
  PtyCommand command("sh");
  command.arg("-c");
  command.arg(script);
  auto child = [&] {
    PtySlave slave = std::move(pair->slave);
    return slave.spawn(command);
  }();
  if (!child) throw std::runtime_error(child.error().text());
  return ShTerminal{std::move(pair->master), std::move(*child)};
}

}  // namespace vyr::platform::testing
