// Stream halves over memory for the framed protocols' tests: a receive half that hands out
// given bytes and then fails like a finished stream, and a send half that collects what is
// written and can be told to fail.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "net/stream_io.h"

namespace vyr::testing {

class MemoryRecv : public net::BlockingRecvStream {
 public:
  explicit MemoryRecv(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) {}

  Status read_exact(std::span<std::uint8_t> out) override {
    if (out.size() > bytes_.size() - pos_) {
      pos_ = bytes_.size();
      return fail(ErrorKind::UnexpectedEof, "stream finished early");
    }
    std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(pos_), out.size(), out.begin());
    pos_ += out.size();
    return {};
  }

  std::size_t consumed() const { return pos_; }

 private:
  std::vector<std::uint8_t> bytes_;
  std::size_t pos_ = 0;
};

class MemorySend : public net::BlockingSendStream {
 public:
  // Writes fail once this many write calls have succeeded.
  std::optional<int> fail_after_writes;
  bool fail_finish = false;

  Status write_all(std::span<const std::uint8_t> bytes) override {
    if (fail_after_writes && writes_ >= *fail_after_writes) {
      return fail(ErrorKind::Other, "stream reset by peer");
    }
    ++writes_;
    written.insert(written.end(), bytes.begin(), bytes.end());
    return {};
  }

  Status finish() override {
    if (fail_finish) return fail(ErrorKind::Other, "connection lost");
    finished = true;
    return {};
  }

  std::vector<std::uint8_t> written;
  bool finished = false;

 private:
  int writes_ = 0;
};

}  // namespace vyr::testing
