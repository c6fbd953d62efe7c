#include "base/pipe.h"

#include <algorithm>
#include <deque>
#include <mutex>
#include <optional>

#include "base/read_exact.h"
#include "base/wait_list.h"

namespace vyr {
namespace detail {

// One direction of a pipe, shared by its reader and its writer.
struct PipeDirection {
  std::mutex mutex;  // guards every field below
  std::deque<std::uint8_t> buffer;
  std::uint64_t taken = 0;  // bytes ever put into `buffer`
  bool write_closed = false;  // finished, or the writer is gone
  bool read_closed = false;   // the reader is gone
  std::optional<IoError> broken;
  WaitList readers;  // wait for bytes, end of stream or a break
  WaitList writers;  // wait for room, a gone reader or a break
};

}  // namespace detail

namespace {

IoError reader_gone() {
  return IoError::make(ErrorKind::Other, "pipe reader closed");
}

}  // namespace

PipeReader& PipeReader::operator=(PipeReader&& other) noexcept {
  if (this != &other) {
    PipeReader gone(std::move(*this));
    dir_ = std::move(other.dir_);
  }
  return *this;
}

PipeReader::~PipeReader() {
  if (!dir_) return;
  {
    std::lock_guard lock(dir_->mutex);
    dir_->read_closed = true;
    dir_->buffer.clear();
  }
  dir_->writers.notify_all();
}

asio::awaitable<Result<std::size_t>> PipeReader::read_some(std::span<std::uint8_t> out) {
  if (out.empty()) co_return 0;
  // The frame owns the direction: a cancelled wait unwinds after its caller may be gone.
  const auto dir = dir_;
  auto& d = *dir;
  std::unique_lock lock(d.mutex);
  while (d.buffer.empty() && !d.write_closed && !d.broken) co_await d.readers.wait(lock);
  if (d.broken) co_return std::unexpected(*d.broken);
  if (d.buffer.empty()) co_return 0;  // end of stream
  const std::size_t n = std::min(out.size(), d.buffer.size());
  std::copy_n(d.buffer.begin(), n, out.begin());
  d.buffer.erase(d.buffer.begin(), d.buffer.begin() + static_cast<std::ptrdiff_t>(n));
  lock.unlock();
  d.writers.notify_all();
  co_return n;
}

asio::awaitable<Status> PipeReader::read_exact(std::span<std::uint8_t> out) {
  co_return co_await read_exact_from(*this, out);
}

PipeWriter& PipeWriter::operator=(PipeWriter&& other) noexcept {
  if (this != &other) {
    PipeWriter gone(std::move(*this));
    dir_ = std::move(other.dir_);
  }
  return *this;
}

PipeWriter::~PipeWriter() {
  if (dir_) (void)finish();
}

asio::awaitable<Status> PipeWriter::write_all(std::span<const std::uint8_t> bytes) {
  // The frame owns the direction: a cancelled wait unwinds after its caller may be gone.
  const auto dir = dir_;
  auto& d = *dir;
  std::size_t done = 0;
  std::unique_lock lock(d.mutex);
  if (d.write_closed && !d.broken) co_return fail(ErrorKind::Other, "write after finish");
  while (done < bytes.size()) {
    while (d.buffer.size() >= kPipeBufferBytes && !d.read_closed && !d.broken) {
      co_await d.writers.wait(lock);
    }
    if (d.broken) co_return std::unexpected(*d.broken);
    if (d.read_closed) co_return std::unexpected(reader_gone());
    const std::size_t n = std::min(bytes.size() - done, kPipeBufferBytes - d.buffer.size());
    d.buffer.insert(d.buffer.end(), bytes.begin() + static_cast<std::ptrdiff_t>(done),
                    bytes.begin() + static_cast<std::ptrdiff_t>(done + n));
    done += n;
    d.taken += n;
    d.readers.notify_all();
  }
  co_return Status{};
}

Status PipeWriter::finish() {
  // The frame owns the direction: a cancelled wait unwinds after its caller may be gone.
  const auto dir = dir_;
  auto& d = *dir;
  {
    std::lock_guard lock(d.mutex);
    if (d.broken) return std::unexpected(*d.broken);
    d.write_closed = true;
  }
  d.readers.notify_all();
  return {};
}

std::uint64_t PipeWriter::bytes_taken() const {
  std::lock_guard lock(dir_->mutex);
  return dir_->taken;
}

void PipeBreaker::break_pipe(const IoError& error) const {
  for (const auto& weak : {a_to_b_, b_to_a_}) {
    auto d = weak.lock();
    if (!d) continue;
    {
      std::lock_guard lock(d->mutex);
      if (!d->broken) d->broken = error;
    }
    d->readers.notify_all();
    d->writers.notify_all();
  }
}

Pipe make_pipe() {
  auto a_to_b = std::make_shared<detail::PipeDirection>();
  auto b_to_a = std::make_shared<detail::PipeDirection>();
  PipeBreaker breaker;
  breaker.a_to_b_ = a_to_b;
  breaker.b_to_a_ = b_to_a;
  return Pipe{PipeEnd{PipeReader(b_to_a), PipeWriter(a_to_b)},
              PipeEnd{PipeReader(a_to_b), PipeWriter(b_to_a)}, breaker};
}

}  // namespace vyr
