// What a fuzz target does when an invariant breaks: say which, and abort so libFuzzer keeps
// the input.
#pragma once

#include <cstdio>
#include <cstdlib>

namespace vyr::fuzz {

inline void check(bool ok, const char* invariant) {
  if (ok) return;
  std::fprintf(stderr, "invariant broken: %s\n", invariant);
  std::abort();
}

}  // namespace vyr::fuzz
