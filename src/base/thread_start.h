// What `start_thread` hands its system backend (posix/ or win32/ thread.cpp): the thread's
// name and body, and the one function every new thread runs them through.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "base/io_error.h"

namespace vyr::detail {

struct ThreadStart {
  std::string name;
  std::function<void()> body;
};

// Runs the body, reporting on standard error whatever escapes it.
void run_thread_body(const ThreadStart& start) noexcept;

// Starts a detached system thread that names itself and calls `run_thread_body`. On
// success the thread owns `start`; on failure it is left with the caller.
Status start_system_thread(std::unique_ptr<ThreadStart>& start, std::size_t stack_size);

}  // namespace vyr::detail
