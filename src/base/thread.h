// Starting detached threads that fail alone.
//
// Whatever escapes a thread body is caught and reported on standard error, so one failed
// thread ends by itself and never takes the process down with it.
//
// This is the one module outside platform/ that calls the operating system (pthreads)
// directly, on purpose: the platform layer itself starts threads with it (a seat's reaper),
// and platform sits above base, so the starter cannot live behind that seam without the
// arrows pointing up. std::thread is not enough, as it can set neither the stack size
// (every seat keeps several blocked threads) nor the name. A Windows build
// gives this file its own implementation, as it does the platform backend.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "base/io_error.h"

namespace vyr {

// Enough for the blocking loops of this system; touched pages only count as resident.
inline constexpr std::size_t kDefaultThreadStack = 256 * 1024;

// A small stack for a shallow loop, `plain` bytes, raised to 1 MiB in sanitizer builds,
// which grow every frame several times over.
constexpr std::size_t shallow_stack(std::size_t plain) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return plain < (1024 * 1024) ? 1024 * 1024 : plain;
#else
  return plain;
#endif
}

// Starts `body` on a new detached thread named `name` (shown in diagnostics) with the
// given stack size. Fails only when the system cannot create the thread.
Status start_thread(std::string name, std::function<void()> body,
                    std::size_t stack_size = kDefaultThreadStack);

// For tests of what happens when the system has no thread to give: while `refuse` is set,
// every start whose name it answers true for fails as the system would (EAGAIN). An empty
// `refuse` lifts it.
void refuse_thread_starts_for_testing(std::function<bool(std::string_view name)> refuse);

}  // namespace vyr
