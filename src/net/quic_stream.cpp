#include "net/quic_stream.h"

#include <algorithm>
#include <cstring>

#include <asio/post.hpp>

#include "net/quic_conn.h"

namespace vyr::net::quic_detail {

namespace {

// A stream's bytes are copied in pieces of at most this size, so acknowledged memory is
// given back in steps rather than only when a whole large write is acknowledged.
constexpr std::size_t kChunk = 64 << 10;

}  // namespace

void ByteRing::push(std::span<const std::uint8_t> bytes) {
  if (size_ + bytes.size() > buf_.size()) grow(size_ + bytes.size());
  const std::size_t tail = (head_ + size_) % buf_.size();
  const std::size_t first = std::min(bytes.size(), buf_.size() - tail);
  std::memcpy(buf_.data() + tail, bytes.data(), first);
  std::memcpy(buf_.data(), bytes.data() + first, bytes.size() - first);
  size_ += bytes.size();
}

std::size_t ByteRing::pop(std::span<std::uint8_t> out) {
  const std::size_t n = std::min(out.size(), size_);
  if (n == 0) return 0;
  const std::size_t first = std::min(n, buf_.size() - head_);
  std::memcpy(out.data(), buf_.data() + head_, first);
  std::memcpy(out.data() + first, buf_.data(), n - first);
  head_ = (head_ + n) % buf_.size();
  size_ -= n;
  if (size_ == 0) head_ = 0;
  return n;
}

void ByteRing::clear() {
  buf_ = std::vector<std::uint8_t>();  // frees it: `= {}` would keep the capacity
  head_ = size_ = 0;
}

void ByteRing::grow(std::size_t need) {
  std::vector<std::uint8_t> next(std::max({need, 2 * buf_.size(), kFirstSize}));
  const std::size_t held = size_;
  pop({next.data(), held});
  buf_ = std::move(next);
  head_ = 0;
  size_ = held;
}

bool StreamCore::append(std::span<const std::uint8_t>& rest, bool checked) {
  std::lock_guard lock(mutex_);
  if (!checked && !tx_open_) return false;
  const std::uint64_t limit = std::max<std::uint64_t>(send_limit_, kChunk);
  bool queued = false;
  while (!rest.empty() && tx_end_ - tx_base_ < limit) {
    const std::uint64_t room = limit - (tx_end_ - tx_base_);
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>({room, rest.size(), kChunk}));
    tx_.emplace_back(rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(n));
    tx_end_ += n;
    rest = rest.subspan(n);
    queued = true;
  }
  return queued;
}

void StreamCore::write_buffered(std::span<const std::uint8_t>& rest) {
  if (!append(rest, false) || send_posted_.exchange(true)) return;
  asio::post(conn_->strand(), [self = shared_from_this()] {
    self->send_posted_ = false;
    self->conn_->send_written(*self);
  });
}

std::size_t StreamCore::read_buffered(std::span<std::uint8_t> out) {
  const auto [n, stream_owed] = take(out);
  if (n == 0) return 0;
  const bool conn_due = conn_->count_read(n);
  if ((stream_owed >= credit_batch_ || conn_due) && !credit_posted_.exchange(true)) {
    asio::post(conn_->strand(), [self = shared_from_this()] {
      self->credit_posted_ = false;
      self->conn_->give_back_credit(*self);
    });
  }
  return n;
}

std::pair<std::size_t, bool> StreamCore::unsent_vecs(ngtcp2_vec* out, std::size_t max) const {
  std::lock_guard lock(mutex_);
  std::size_t n = 0;
  std::uint64_t offset = tx_base_;
  std::uint64_t covered = tx_sent_;
  for (const auto& chunk : tx_) {
    const std::uint64_t end = offset + chunk.size();
    if (end > tx_sent_ && n < max) {
      const std::size_t skip = static_cast<std::size_t>(tx_sent_ > offset ? tx_sent_ - offset : 0);
      out[n++] = {const_cast<std::uint8_t*>(chunk.data()) + skip, chunk.size() - skip};
      covered += chunk.size() - skip;
    }
    offset = end;
  }
  return {n, covered == tx_end_};
}

bool StreamCore::on_acked(std::uint64_t offset, std::uint64_t len) {
  std::lock_guard lock(mutex_);
  const std::uint64_t acked_end = offset + len;
  bool freed = false;
  while (!tx_.empty() && tx_base_ + tx_.front().size() <= acked_end) {
    tx_base_ += tx_.front().size();
    tx_.pop_front();
    freed = true;
  }
  tx_acked_ = std::max(tx_acked_, acked_end);
  if (fin_sent_ && (len == 0 || acked_end == tx_end_)) fin_acked_ = true;
  return freed;
}

void StreamCore::on_closed() {
  closed_ = true;
  // The library skips acknowledgements of data in flight on a closed stream.
  drop_send_buffers();
  readable_.notify();
  writable_.notify();
  wake_ack_waiter();
}

void StreamCore::drop_send_buffers() {
  std::lock_guard lock(mutex_);
  tx_open_ = false;
  tx_.clear();
  tx_base_ = tx_sent_ = tx_end_;
}

}  // namespace vyr::net::quic_detail
