/*
 * Starts named threads through a system backend and keeps exceptions from leaving their bodies. A
 * start first asks the process-wide refusal hook, then hands name and body over in one heap
 * object.
 */
#include "base/thread.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <exception>
#include <memory>
#include <mutex>

#include "base/thread_start.h"

namespace vyr {

namespace detail {

void run_thread_body(const ThreadStart& start) noexcept {
  try {
    start.body();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "thread %s ended: %s\n", start.name.c_str(), e.what());
  } catch (...) {
    std::fprintf(stderr, "thread %s ended: unknown exception\n", start.name.c_str());
  }
}

}  // namespace detail

namespace {

struct Refusal {
  std::atomic<bool> set{false};  // spares every start the lock while no test refuses
  std::mutex mutex;
  std::function<bool(std::string_view)> refuse;
};

Refusal& refusal() {
  static Refusal instance;
  return instance;
}

bool refused(std::string_view name) {
  Refusal& r = refusal();
  if (!r.set.load(std::memory_order_acquire)) return false;
  std::lock_guard held(r.mutex);
  // The hook may have been lifted between the flag check and the lock, hence the test for empty.
  // It runs under the mutex, so it must not start threads or replace itself.
  return r.refuse && r.refuse(name);
}

}  // namespace

void refuse_thread_starts_for_testing(std::function<bool(std::string_view name)> refuse) {
  Refusal& r = refusal();
  std::lock_guard held(r.mutex);
  // The flag is read from `refuse` before the move below empties it.
  r.set.store(static_cast<bool>(refuse), std::memory_order_release);
  r.refuse = std::move(refuse);
}

Status start_thread(std::string name, std::function<void()> body, std::size_t stack_size) {
  if (refused(name)) return std::unexpected(IoError::from_errno(EAGAIN, "thread create"));
  auto start =
      std::make_unique<detail::ThreadStart>(detail::ThreadStart{std::move(name), std::move(body)});
  return detail::start_system_thread(start, stack_size);
}

}  // namespace vyr
