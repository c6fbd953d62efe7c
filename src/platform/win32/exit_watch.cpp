// Each watch waits on its own small thread, for the child's process handle or its own
// cancel event, whichever comes first: the console's children are few, and a wait on a
// process handle is what this system offers.
#include "platform/exit_watch.h"

#include <windows.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "base/thread.h"
#include "base/win32/unique_handle.h"
#include "base/win32/win_error.h"
#include "platform/win32/process_handle.h"

namespace vyr::platform {

namespace {

// A watch thread only waits, then calls a callback that hands its work on.
constexpr std::size_t kWatchStack = 64 * 1024;

struct WatchState {
  std::mutex lock;  // guards everything below but the event
  std::condition_variable finished;
  ExitCallback on_exit;
  bool cancelled = false;
  bool running = false;
  std::thread::id thread;
  vyr::win32::UniqueHandle cancel_event;
};

struct WatchTable {
  std::mutex lock;
  std::unordered_map<std::uint64_t, std::shared_ptr<WatchState>> watches;
  std::uint64_t next_id = 1;
};

// Never destroyed: detached watch threads may use it up to the process's end.
WatchTable& table() {
  static WatchTable* const watches = new WatchTable;
  return *watches;
}

std::shared_ptr<WatchState> take(std::uint64_t id) {
  std::lock_guard held(table().lock);
  auto it = table().watches.find(id);
  if (it == table().watches.end()) return nullptr;
  auto state = std::move(it->second);
  table().watches.erase(it);
  return state;
}

void watch(std::uint64_t id, const std::shared_ptr<WatchState>& state,
           const std::shared_ptr<detail::ProcessHandle>& process) {
  {
    std::lock_guard held(state->lock);
    state->thread = std::this_thread::get_id();
  }
  HANDLE both[2] = {process->handle(), state->cancel_event.get()};
  const DWORD which = WaitForMultipleObjects(2, both, FALSE, INFINITE);
  Result<std::uint32_t> code = which == WAIT_OBJECT_0
                                   ? process->exit_code()
                                   : std::unexpected(vyr::win32::last_error("wait"));
  ExitCallback on_exit;
  {
    std::lock_guard held(state->lock);
    if (state->cancelled) return;
    on_exit = std::move(state->on_exit);
    state->running = true;
  }
  on_exit(std::move(code));
  on_exit = nullptr;
  {
    std::lock_guard held(state->lock);
    state->running = false;
    state->finished.notify_all();
  }
  // Only now: a cancel that comes while the callback runs must find the watch, to wait.
  (void)take(id);
}

}  // namespace

void ExitWatch::cancel() noexcept {
  if (id_ == 0) return;
  auto state = take(std::exchange(id_, 0));
  if (!state) return;
  ExitCallback dropped;
  std::unique_lock held(state->lock);
  state->cancelled = true;
  dropped = std::move(state->on_exit);
  SetEvent(state->cancel_event.get());
  if (state->thread == std::this_thread::get_id()) return;
  state->finished.wait(held, [&] { return !state->running; });
  held.unlock();
}

Result<ExitWatch> watch_exit(const PtyChild& child, ExitCallback on_exit) {
  auto state = std::make_shared<WatchState>();
  state->on_exit = std::move(on_exit);
  state->cancel_event = vyr::win32::UniqueHandle(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!state->cancel_event) return std::unexpected(vyr::win32::last_error("exit watch"));
  std::uint64_t id = 0;
  {
    std::lock_guard held(table().lock);
    id = table().next_id++;
    table().watches.emplace(id, state);
  }
  auto started = start_thread(
      "vyr-exit-watch", [id, state, process = child.process_] { watch(id, state, process); },
      kWatchStack);
  if (!started) {
    (void)take(id);
    return std::unexpected(started.error());
  }
  return ExitWatch(id);
}

}  // namespace vyr::platform
