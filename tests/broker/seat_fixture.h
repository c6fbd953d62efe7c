// A real seat for input tests: `sh` on a pseudo terminal, its output collected as text.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include <gtest/gtest.h>

#include "term/pty.h"
#include "term/reader.h"

namespace vyr::broker::testing {

// The reader's callback appends to a shared Output and signals each growth; wait_for and output
// read it under the same mutex.
class ShellSeat {
 public:
  ShellSeat() {
    auto spawned = term::spawn_program("sh", {}, term::pty_size(24, 200), std::nullopt, {});
    if (!spawned) {
      ADD_FAILURE() << spawned.error().text();
      // Leaves pty_ null, which the destructor checks for and a test must expect from pty().
      return;
    }
    pty_ = std::make_shared<term::PtySession>(std::move(*spawned));
    // The callback captures the shared pointer by value, not this, so it stays valid even if a
    // chunk arrives while the seat is being destroyed.
    auto reader = term::attach_reader(*pty_, [output = output_](std::span<const std::byte> chunk) {
      std::lock_guard held(output->mutex);
      output->text.append(reinterpret_cast<const char*>(chunk.data()), chunk.size());
      output->grew.notify_all();
    });
    if (!reader) ADD_FAILURE() << reader.error().text();
  }
  ShellSeat(const ShellSeat&) = delete;
  ShellSeat& operator=(const ShellSeat&) = delete;
  ~ShellSeat() {
    if (pty_) pty_->kill();
  }

  const std::shared_ptr<term::PtySession>& pty() const { return pty_; }

  // Waits until the output holds `needle`; false when it did not come within `limit`.
  bool wait_for(const std::string& needle,
                std::chrono::milliseconds limit = std::chrono::seconds(20)) const {
    std::unique_lock held(output_->mutex);
    // The whole text is searched each time, so a needle that came earlier or was split across two
    // chunks is found.
    return output_->grew.wait_for(held, limit,
                                  [&] { return output_->text.find(needle) != std::string::npos; });
  }
  std::string output() const {
    std::lock_guard held(output_->mutex);
    return output_->text;
  }

 private:
  struct Output {
    std::mutex mutex;
    std::condition_variable grew;
    std::string text;
  };
  // Created before the constructor body runs, so wait_for and output work even when spawning
  // failed.
  std::shared_ptr<Output> output_ = std::make_shared<Output>();
  std::shared_ptr<term::PtySession> pty_;
};

}  // namespace vyr::broker::testing
