// Stream halves over memory for the framed protocols' tests: a receive half that hands out
// given bytes and then ends like a finished stream, and a send half that collects what is
// written and can be told to fail. They stand in for the pipe's halves where a test counts
// what a reader took or makes a chosen write fail.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "base/runtime.h"
#include "net/endpoint.h"

namespace vyr::testing {

class MemoryRecv final : public net::RecvStream {
 public:
  explicit MemoryRecv(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) {}

  Task<Result<std::size_t>> read_some(std::span<std::uint8_t> out) override {
    const std::size_t n = std::min(out.size(), bytes_.size() - pos_);
    std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(pos_), n, out.begin());
    pos_ += n;
    co_return n;
  }

  std::size_t consumed() const { return pos_; }

 private:
  std::vector<std::uint8_t> bytes_;
  std::size_t pos_ = 0;
};

class MemorySend final : public net::SendStream {
 public:
  // Writes fail once this many write calls have succeeded.
  std::optional<int> fail_after_writes;
  bool fail_finish = false;

  Task<Status> write_all(std::span<const std::uint8_t> bytes) override {
    if (fail_after_writes && writes_ >= *fail_after_writes) {
      co_return fail(ErrorKind::Other, "stream reset by peer");
    }
    ++writes_;
    written.insert(written.end(), bytes.begin(), bytes.end());
    co_return Status{};
  }

  Task<Status> finish() override {
    if (fail_finish) co_return fail(ErrorKind::Other, "connection lost");
    finished = true;
    co_return Status{};
  }

  // What a write takes is in `written` at once: nothing waits on this side.
  Task<Status> acknowledged() override { co_return Status{}; }

  std::uint64_t bytes_taken() const override { return written.size(); }

  std::vector<std::uint8_t> written;
  bool finished = false;

 private:
  int writes_ = 0;
};

// Runs one call on these halves to its end, from the test's thread.
template <class T>
T run_task(Task<T> task) {
  Runtime runtime(1);
  return block_on(runtime, std::move(task));
}

}  // namespace vyr::testing
