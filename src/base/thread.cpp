#include "base/thread.h"

#include <limits.h>
#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <exception>
#include <memory>
#include <mutex>

namespace vyr {

namespace {

struct ThreadStart {
  std::string name;
  std::function<void()> body;
};

void* run_thread(void* arg) {
  std::unique_ptr<ThreadStart> start(static_cast<ThreadStart*>(arg));
  // The kernel keeps 15 bytes of a thread's name; enough to tell the loops apart in /proc.
  pthread_setname_np(pthread_self(), start->name.substr(0, 15).c_str());
  try {
    start->body();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "thread %s ended: %s\n", start->name.c_str(), e.what());
  } catch (...) {
    std::fprintf(stderr, "thread %s ended: unknown exception\n", start->name.c_str());
  }
  return nullptr;
}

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
  return r.refuse && r.refuse(name);
}

}  // namespace

void refuse_thread_starts_for_testing(std::function<bool(std::string_view name)> refuse) {
  Refusal& r = refusal();
  std::lock_guard held(r.mutex);
  r.set.store(static_cast<bool>(refuse), std::memory_order_release);
  r.refuse = std::move(refuse);
}

Status start_thread(std::string name, std::function<void()> body, std::size_t stack_size) {
  if (refused(name)) return std::unexpected(IoError::from_errno(EAGAIN, "thread create"));
  auto start = std::make_unique<ThreadStart>(ThreadStart{std::move(name), std::move(body)});
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  // A size below the system's minimum would be refused and silently leave the 8 MiB
  // default in place; the minimum is the nearest size we can have.
  if (stack_size < static_cast<std::size_t>(PTHREAD_STACK_MIN)) stack_size = PTHREAD_STACK_MIN;
  pthread_attr_setstacksize(&attr, stack_size);
  pthread_t id;
  int err = pthread_create(&id, &attr, run_thread, start.get());
  pthread_attr_destroy(&attr);
  if (err != 0) return std::unexpected(IoError::from_errno(err, "thread create"));
  start.release();  // now owned by the thread
  return {};
}

}  // namespace vyr
