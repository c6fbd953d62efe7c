/*
 * Moves a stream's bytes between application threads and the connection's strand. Written bytes
 * are copied into chunks by `append`, offered to the library through `unsent_vecs`, counted by
 * `on_sent` and freed by `on_acked`. Received bytes enter a ring in `on_received` and leave
 * through the reads, which run up credit that the connection later returns. The mutex guards the
 * bytes and offsets that both sides touch, while most state flags belong to the strand. Events
 * that end writing clear `tx_open_`, so a fast write cannot slip in behind them.
 */
#include "net/quic_stream.h"

#include <algorithm>
#include <cstring>
#include <string>

#include <fmt/format.h>
#include <asio/post.hpp>

#include "net/quic_conn.h"

namespace vyr::net::quic_detail {

namespace {

// A stream's bytes are copied in pieces of at most this size, so acknowledged memory is
// given back in steps rather than only when a whole large write is acknowledged.
constexpr std::size_t kChunk = 64 << 10;

// What a write, a finish or a wait for acknowledgements fails with on a stream that can
// take no more.
constexpr std::string_view kStoppedByPeer = "stream stopped by peer";
constexpr std::string_view kStreamReset = "stream was reset";
constexpr std::string_view kAlreadyFinished = "stream already finished";

IoError closed_stream_error(std::optional<std::uint64_t> reset_code) {
  if (reset_code)
    return IoError::make(ErrorKind::UnexpectedEof,
                         fmt::format("stream reset by peer with code {}", *reset_code));
  return IoError::make(ErrorKind::UnexpectedEof, "stream closed");
}

}  // namespace

// The copy splits where the buffer ends. With capacity 16384, head 16000 and 300 bytes held,
// pushing 200 starts at 16300: 84 bytes fill the end and 116 go to the front.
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
  // Also keeps the remainder below from dividing by zero while no buffer has been allocated.
  if (n == 0) return 0;
  const std::size_t first = std::min(n, buf_.size() - head_);
  std::memcpy(out.data(), buf_.data() + head_, first);
  std::memcpy(out.data() + first, buf_.data(), n - first);
  head_ = (head_ + n) % buf_.size();
  size_ -= n;
  // Rewinding an empty ring lets the next push start at the front and usually copy in one piece.
  if (size_ == 0) head_ = 0;
  return n;
}

void ByteRing::clear() {
  buf_ = std::vector<std::uint8_t>();  // frees it: `= {}` would keep the capacity
  head_ = size_ = 0;
}

// `pop` lays the held bytes out in order at the start of the new buffer, but it also changes
// `head_` and `size_`, so the count is saved first and restored after. Needing 20000 bytes with a
// capacity of 16384 gives max(20000, 32768, 16384) = 32768.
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
  // Tested under the same lock that `close_fast_writes` takes, so a racing fast write lands wholly
  // before a finish or reset, or not at all.
  if (!checked && !tx_open_) return false;
  // The limit is never below one chunk. With a limit of 100000 and nothing held, a write of 150000
  // queues 65536 and then 34464 bytes, leaving 50000 in `rest`.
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
    // Cleared before sending, so bytes appended while the send runs post another one instead of
    // being stranded. The credit flag follows the same order.
    self->send_posted_ = false;
    self->conn_->send_written(*self);
  });
}

std::size_t StreamCore::read_buffered(std::span<std::uint8_t> out) {
  const auto [n, stream_owed] = take(out);
  if (n == 0) return 0;
  // Called before the test below, not inside it, so the connection counts these bytes even when
  // the stream's own batch is already due.
  const bool conn_due = conn_->count_read(n);
  if ((stream_owed >= credit_batch_ || conn_due) && !credit_posted_.exchange(true)) {
    asio::post(conn_->strand(), [self = shared_from_this()] {
      self->credit_posted_ = false;
      self->conn_->give_back_credit(*self);
    });
  }
  return n;
}

Result<bool> StreamCore::write(std::span<const std::uint8_t>& rest,
                               const std::optional<IoError>& conn_gone) {
  if (conn_gone) return std::unexpected(*conn_gone);
  if (tx_stopped_) return fail(ErrorKind::WriteZero, std::string(kStoppedByPeer));
  if (reset_local_ || closed_) return fail(ErrorKind::WriteZero, std::string(kStreamReset));
  if (fin_queued_) return fail(ErrorKind::InvalidInput, std::string(kAlreadyFinished));
  return append(rest, true);
}

// A stop by the peer is not reported here; `ack_outcome` does that.
Result<bool> StreamCore::queue_finish(const std::optional<IoError>& conn_gone) {
  if (fin_queued_) return false;
  if (conn_gone) return std::unexpected(*conn_gone);
  if (reset_local_ || closed_) return fail(ErrorKind::WriteZero, std::string(kStreamReset));
  fin_queued_ = true;
  close_fast_writes();
  return true;
}

std::optional<Status> StreamCore::ack_outcome(const std::optional<IoError>& conn_gone) {
  // Comes first so that full delivery counts as success even if the stream or connection failed
  // afterwards.
  if (all_acked()) return Status{};
  if (tx_stopped_) return fail(ErrorKind::WriteZero, std::string(kStoppedByPeer));
  // A closing connection hears no more acknowledgements: the waiter learns why at once.
  if (conn_gone) return std::unexpected(*conn_gone);
  // A stream the library closed cleanly had everything acknowledged first.
  if (reset_local_ || closed_) return fail(ErrorKind::WriteZero, std::string(kStreamReset));
  // `wake_ack_waiter` notifies only while this is set and then clears it, so each further wait has
  // to pass through here again.
  ack_awaited_ = true;
  return std::nullopt;
}

std::optional<Result<std::size_t>> StreamCore::empty_read_outcome(
    const std::optional<IoError>& conn_gone) {
  // An end or reset from the peer outranks the connection's error, so a stream that ended properly
  // still reads as ended after the connection goes.
  if (rx_fin_) return std::size_t{0};
  if (rx_reset_) return std::unexpected(closed_stream_error(rx_reset_));
  if (conn_gone) return std::unexpected(*conn_gone);
  if (closed_) return std::unexpected(closed_stream_error(rx_reset_));
  return std::nullopt;
}

bool StreamCore::start_reset() {
  if (closed_ || fin_queued_ || reset_local_) return false;
  reset_local_ = true;
  close_fast_writes();
  return true;
}

bool StreamCore::stop_reading() {
  if (closed_ || rx_fin_ || rx_reset_ || rx_stopped_) return false;
  rx_stopped_ = true;
  return true;
}

std::uint64_t StreamCore::drop_unread() {
  std::lock_guard lock(mutex_);
  const std::uint64_t unread = rx_.size();
  rx_.clear();
  rx_owed_ = 0;  // the stream's credit no longer matters, the connection's does
  return unread;
}

// With chunks of 65536 and 1000 bytes and 65000 sent, this yields pieces of 536 and 1000 and
// `covered` reaches 66536, the end. With `max` 1 it stops at 65536, so a queued end is held back.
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
  return {n, fin_queued_ && covered == tx_end_};
}

void StreamCore::on_sent(std::uint64_t n, bool with_fin) {
  bool all_sent = false;
  {
    std::lock_guard lock(mutex_);
    tx_sent_ += n;
    all_sent = tx_sent_ == tx_end_;
  }
  // The end counts as sent only once no written byte is left behind it.
  if (with_fin && all_sent) fin_sent_ = true;
}

void StreamCore::on_shut_by_peer() {
  // The bytes stay until the stream closes: packets in flight may point at them.
  if (reset_local_ || tx_stopped_) return;
  tx_stopped_ = true;
  close_fast_writes();
  writable_.notify();
  wake_ack_waiter();
}

void StreamCore::on_received(std::span<const std::uint8_t> bytes, bool fin) {
  // An end can arrive without bytes; the ring is then left alone, since `push` needs a buffer to
  // wrap around.
  if (!bytes.empty()) {
    std::lock_guard lock(mutex_);
    rx_.push(bytes);
  }
  if (fin) rx_fin_ = true;
  readable_.notify();
}

void StreamCore::on_reset_by_peer(std::uint64_t code) {
  rx_reset_ = code;
  readable_.notify();
}

// Chunks are freed only whole. With two chunks of 65536, an acknowledgement of 10000 bytes from
// offset 60000 frees the first and leaves `tx_base_` at 65536 and `tx_acked_` at 70000.
void StreamCore::on_acked(std::uint64_t offset, std::uint64_t len) {
  bool freed = false;
  {
    std::lock_guard lock(mutex_);
    const std::uint64_t acked_end = offset + len;
    while (!tx_.empty() && tx_base_ + tx_.front().size() <= acked_end) {
      tx_base_ += tx_.front().size();
      tx_.pop_front();
      freed = true;
    }
    tx_acked_ = std::max(tx_acked_, acked_end);
    if (fin_sent_ && (len == 0 || acked_end == tx_end_)) fin_acked_ = true;
  }
  // A writer waits for room, which only a freed chunk makes: most acknowledgements free
  // none and wake nobody.
  if (freed) writable_.notify();
  wake_ack_waiter();
}

void StreamCore::on_conn_closing() {
  close_fast_writes();
  readable_.notify();
  writable_.notify();
  wake_ack_waiter();
}

void StreamCore::on_closed() {
  closed_ = true;
  // The library skips acknowledgements of data in flight on a closed stream.
  drop_send_buffers();
  readable_.notify();
  writable_.notify();
  wake_ack_waiter();
}

// Moving the offsets up to `tx_end_` leaves nothing to send and keeps `bytes_taken` correct.
// `tx_acked_` stays put, so dropped bytes are not mistaken for delivered ones.
void StreamCore::drop_send_buffers() {
  std::lock_guard lock(mutex_);
  tx_open_ = false;
  tx_.clear();
  tx_base_ = tx_sent_ = tx_end_;
}

}  // namespace vyr::net::quic_detail
