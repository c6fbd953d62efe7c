// Shared pieces of the terminal tests: an output collector that tests wait on, beside the
// script on a terminal of its own from platform/pty_fixture.h.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

#include "platform/pty_fixture.h"
#include "term/reader.h"

namespace vyr::term::testing {

using platform::testing::kPatience;
using platform::testing::ShTerminal;
using platform::testing::start_sh;

// Everything a seat's reader handed on, plus whether the reader has let go of its sink.
class Collected {
 public:
  void append(std::span<const std::byte> chunk) {
    std::lock_guard lock(mutex_);
    text_.append(reinterpret_cast<const char*>(chunk.data()), chunk.size());
    ++chunks_;
    if (chunk.empty() || chunk.size() > kReadChunk) bad_chunk_ = true;
    changed_.notify_all();
  }
  void released() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

  // True once `needle` appears at or after `from`.
  bool wait_for(std::string_view needle, std::size_t from = 0) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kPatience, [&] {
      return text_.size() >= from && text_.find(needle, from) != std::string::npos;
    });
  }
  bool wait_released() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kPatience, [&] { return released_; });
  }
  bool wait_size(std::size_t size) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kPatience, [&] { return text_.size() >= size; });
  }
  std::string text() {
    std::lock_guard lock(mutex_);
    return text_;
  }
  std::size_t size() {
    std::lock_guard lock(mutex_);
    return text_.size();
  }
  bool bad_chunk() {
    std::lock_guard lock(mutex_);
    return bad_chunk_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::string text_;
  std::size_t chunks_ = 0;
  bool bad_chunk_ = false;
  bool released_ = false;
};

// A sink that feeds a `Collected` and reports when the reader releases it.
class CollectingSink {
 public:
  explicit CollectingSink(std::shared_ptr<Collected> into) : into_(std::move(into)) {}
  CollectingSink(CollectingSink&& other) noexcept : into_(std::move(other.into_)) {}
  CollectingSink(const CollectingSink&) = delete;
  ~CollectingSink() {
    if (into_) into_->released();
  }
  void operator()(std::span<const std::byte> chunk) { into_->append(chunk); }

 private:
  std::shared_ptr<Collected> into_;
};

}  // namespace vyr::term::testing
