#include <limits.h>
#include <pthread.h>

#include <memory>

#include "base/thread_start.h"

namespace vyr::detail {

namespace {

void* run_thread(void* arg) {
  std::unique_ptr<ThreadStart> start(static_cast<ThreadStart*>(arg));
  // The kernel keeps 15 bytes of a thread's name; enough to tell the loops apart in /proc.
  pthread_setname_np(pthread_self(), start->name.substr(0, 15).c_str());
  run_thread_body(*start);
  return nullptr;
}

}  // namespace

Status start_system_thread(std::unique_ptr<ThreadStart>& start, std::size_t stack_size) {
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

}  // namespace vyr::detail
