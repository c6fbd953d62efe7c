#include <limits.h>
#include <link.h>
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <expected>
#include <memory>
#include <mutex>
#include <vector>

#include "base/thread_start.h"

namespace vyr::detail {

namespace {

// Each thread runs on a stack this module maps itself and unmaps once the thread is gone.
// The C library would otherwise keep the stacks of ended threads for reuse (up to 40 MiB of
// them), and the pages each one touched stay resident there: with seats whose pumps and
// input writers end after a second of quiet, that cache was the largest share of an idle
// seat's memory. The threads are joinable; a thread that finishes joins and unmaps those
// that finished before it, and leaves itself to the next one that finishes or starts, so at
// most one ended thread's stack is ever held.
// The thread sanitizer reports any thread that has ended unjoined when the process exits,
// and the last thread to end is left for the next one; there the C library's own detached
// stacks serve (the sanitizer tree measures no memory).
#if defined(__SANITIZE_THREAD__)
constexpr bool kOwnStacks = false;
#else
constexpr bool kOwnStacks = true;
#endif

struct Stack {
  void* base = nullptr;  // the mapping, its lowest page the guard
  std::size_t length = 0;
};

struct Ended {
  pthread_t thread;
  Stack stack;
};

struct Graveyard {
  std::mutex mutex;
  std::vector<Ended> ended;
};

Graveyard& graveyard() {
  // Never destroyed: threads may still finish while the process exits.
  static auto* instance = new Graveyard;
  return *instance;
}

// The C library places a thread's descriptor and every module's thread-local storage at
// the top of its stack; a stack we map ourselves must have room for them beside the size
// the caller asked for. (Under the thread sanitizer its own thread-local state alone is
// close to a mebibyte.)
std::size_t thread_locals_size() {
  static const std::size_t size = [] {
    std::size_t total = 0;
    ::dl_iterate_phdr(
        [](dl_phdr_info* info, std::size_t, void* sum) {
          for (int i = 0; i < info->dlpi_phnum; ++i) {
            const ElfW(Phdr)& segment = info->dlpi_phdr[i];
            if (segment.p_type != PT_TLS) continue;
            const std::size_t align = segment.p_align > 0 ? segment.p_align : 1;
            *static_cast<std::size_t*>(sum) += (segment.p_memsz + align - 1) / align * align;
          }
          return 0;
        },
        &total);
    // The descriptor itself and the library's reserve for modules loaded later.
    constexpr std::size_t kDescriptorAndReserve = 256 * 1024;
    return total + kDescriptorAndReserve;
  }();
  return size;
}

std::size_t page_size() {
  static const std::size_t size = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  return size;
}

void release(const Stack& stack) {
  if (stack.base != nullptr) ::munmap(stack.base, stack.length);
}

// Joins and unmaps every thread that had finished when this was called. A thread on the
// list has left its body; the join waits at most for the last steps of its exit.
void bury_ended() {
  std::vector<Ended> ended;
  {
    std::lock_guard held(graveyard().mutex);
    ended.swap(graveyard().ended);
  }
  for (const Ended& e : ended) {
    ::pthread_join(e.thread, nullptr);
    release(e.stack);
  }
}

struct Running {
  std::unique_ptr<ThreadStart> start;
  Stack stack;
};

void* run_thread(void* arg) {
  std::unique_ptr<Running> running(static_cast<Running*>(arg));
  // The kernel keeps 15 bytes of a thread's name; enough to tell the loops apart in /proc.
  pthread_setname_np(pthread_self(), running->start->name.substr(0, 15).c_str());
  run_thread_body(*running->start);
  const Stack stack = running->stack;
  running.reset();
  if (stack.base == nullptr) return nullptr;  // the C library's own stack, detached
  bury_ended();
  std::lock_guard held(graveyard().mutex);
  graveyard().ended.push_back(Ended{pthread_self(), stack});
  return nullptr;
}

std::expected<Stack, int> map_stack(std::size_t usable) {
  const std::size_t page = page_size();
  usable = (usable + page - 1) / page * page;
  const std::size_t length = usable + page;
  void* base = ::mmap(nullptr, length, PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK | MAP_NORESERVE, -1, 0);
  if (base == MAP_FAILED) return std::unexpected(errno);
  // The lowest page catches an overflow, as the C library's own guard page would.
  if (::mprotect(base, page, PROT_NONE) != 0) {
    const int err = errno;
    ::munmap(base, length);
    return std::unexpected(err);
  }
  return Stack{base, length};
}

}  // namespace

Status start_system_thread(std::unique_ptr<ThreadStart>& start, std::size_t stack_size) {
  bury_ended();
  // A size below the system's minimum cannot hold a thread; the minimum is the nearest
  // size we can have.
  if (stack_size < static_cast<std::size_t>(PTHREAD_STACK_MIN)) stack_size = PTHREAD_STACK_MIN;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  Stack stack;
  if constexpr (kOwnStacks) {
    auto mapped = map_stack(stack_size + thread_locals_size());
    if (!mapped) {
      pthread_attr_destroy(&attr);
      return std::unexpected(IoError::from_errno(mapped.error(), "thread stack"));
    }
    stack = *mapped;
    const std::size_t guard = page_size();
    pthread_attr_setstack(&attr, static_cast<char*>(stack.base) + guard, stack.length - guard);
  } else {
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_attr_setstacksize(&attr, stack_size);
  }
  auto running = std::make_unique<Running>(Running{std::move(start), stack});
  pthread_t id;
  int err = pthread_create(&id, &attr, run_thread, running.get());
  pthread_attr_destroy(&attr);
  if (err != 0) {
    start = std::move(running->start);
    release(stack);
    return std::unexpected(IoError::from_errno(err, "thread create"));
  }
  running.release();  // now owned by the thread
  return {};
}

}  // namespace vyr::detail
