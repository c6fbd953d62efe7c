#include "platform/exit_watch.h"

#include <sys/epoll.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/thread.h"
#include "base/unique_fd.h"
#include "platform/posix/process_handle.h"

namespace vyr::platform {

namespace {

// The watcher loop is shallow; callbacks only hand work on.
constexpr std::size_t kWatcherStack = shallow_stack(128 * 1024);
// Children ending in the same instant are taken this many per wake-up; more just wait for
// the next turn of the loop.
constexpr int kEventsPerWake = 32;

// One thread for the whole process: every watched child's pidfd sits in one epoll set
// (level-triggered, keyed by its process handle) and is taken out once the child is
// reaped. Never destroyed, as detached threads may use it up to the process's end.
class Watcher {
 public:
  static Watcher& instance() {
    static Watcher* const watcher = new Watcher;
    return *watcher;
  }

  Result<std::uint64_t> add(std::shared_ptr<detail::ProcessHandle> process, ExitCallback on_exit) {
    std::lock_guard held(lock_);
    if (auto ready = start_locked(); !ready) return std::unexpected(ready.error());
    auto* key = process.get();
    auto [entry, fresh] = processes_.try_emplace(key);
    if (fresh) {
      epoll_event event{};
      event.events = EPOLLIN;
      event.data.ptr = key;
      if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, process->pidfd(), &event) != 0) {
        auto error = IoError::from_errno(errno, "exit watch");
        processes_.erase(entry);
        return std::unexpected(error);
      }
      entry->second.process = std::move(process);
    }
    const std::uint64_t id = next_id_++;
    entry->second.watches.push_back(Watch{id, std::move(on_exit)});
    owners_.emplace(id, key);
    return id;
  }

  void cancel(std::uint64_t id) noexcept {
    std::unique_lock held(lock_);
    if (auto owner = owners_.find(id); owner != owners_.end()) {
      auto it = processes_.find(owner->second);
      owners_.erase(owner);
      auto& watches = it->second.watches;
      auto w = std::ranges::find(watches, id, &Watch::id);
      ExitCallback dropped = std::move(w->on_exit);
      watches.erase(w);
      if (watches.empty()) remove_locked(it);
      held.unlock();  // the callback's captures may take locks of their own as they go
      return;
    }
    if (std::this_thread::get_id() == thread_) return;
    finished_.wait(held, [&] { return running_ != id; });
  }

 private:
  struct Watch {
    std::uint64_t id;
    ExitCallback on_exit;
  };
  struct Process {
    std::shared_ptr<detail::ProcessHandle> process;
    std::vector<Watch> watches;
  };
  using Processes = std::unordered_map<detail::ProcessHandle*, Process>;

  Status start_locked() {
    if (epoll_) return {};
    UniqueFd epoll(::epoll_create1(EPOLL_CLOEXEC));
    if (!epoll) return std::unexpected(IoError::from_errno(errno, "exit watch"));
    epoll_ = std::move(epoll);
    auto started = start_thread(
        "vyr-exit-watch", [this] { run(); }, kWatcherStack);
    if (!started) epoll_.reset();
    return started;
  }

  void remove_locked(Processes::iterator it) {
    // Before the pidfd can close with the last holder of the handle.
    ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, it->second.process->pidfd(), nullptr);
    processes_.erase(it);
  }

  void run() {
    {
      std::lock_guard held(lock_);
      thread_ = std::this_thread::get_id();
    }
    std::array<epoll_event, kEventsPerWake> events{};
    for (;;) {
      int n = ::epoll_wait(epoll_.get(), events.data(), kEventsPerWake, -1);
      for (int i = 0; i < n; ++i) finish(static_cast<detail::ProcessHandle*>(events[i].data.ptr));
    }
  }

  // Reports the end of the child behind `key`, when it has ended: an event may be stale
  // (the handle cancelled and another made at the same address), so it is only a hint.
  void finish(detail::ProcessHandle* key) {
    std::shared_ptr<detail::ProcessHandle> process;
    {
      std::lock_guard held(lock_);
      auto it = processes_.find(key);
      if (it == processes_.end()) return;
      process = it->second.process;
    }
    auto reaped = process->try_reap();
    if (reaped && !*reaped) return;
    Result<std::uint32_t> code =
        reaped ? Result<std::uint32_t>(**reaped) : std::unexpected(reaped.error());
    std::unique_lock held(lock_);
    for (;;) {
      auto it = processes_.find(key);
      if (it == processes_.end() || it->second.process != process) return;
      if (it->second.watches.empty()) {
        remove_locked(it);
        return;
      }
      // One at a time, so a watch cancelled while an earlier one runs is still dropped.
      Watch watch = std::move(it->second.watches.front());
      it->second.watches.erase(it->second.watches.begin());
      owners_.erase(watch.id);
      running_ = watch.id;
      held.unlock();
      watch.on_exit(code);
      watch.on_exit = nullptr;
      held.lock();
      running_ = 0;
      finished_.notify_all();
    }
  }

  std::mutex lock_;  // guards everything below but the epoll set's own contents
  std::condition_variable finished_;
  UniqueFd epoll_;
  std::thread::id thread_;
  Processes processes_;
  std::unordered_map<std::uint64_t, detail::ProcessHandle*> owners_;  // watch id -> its child
  std::uint64_t next_id_ = 1;
  std::uint64_t running_ = 0;  // the watch whose callback runs now; 0: none
};

}  // namespace

void ExitWatch::cancel() noexcept {
  if (id_ == 0) return;
  Watcher::instance().cancel(std::exchange(id_, 0));
}

Result<ExitWatch> watch_exit(const PtyChild& child, ExitCallback on_exit) {
  auto id = Watcher::instance().add(child.process_, std::move(on_exit));
  if (!id) return std::unexpected(id.error());
  return ExitWatch(*id);
}

}  // namespace vyr::platform
