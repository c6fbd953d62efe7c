// One stream of a QUIC connection: the bytes received and not yet read, the bytes written
// and not yet acknowledged, and the flags the strand decides by. Which of them a reader or
// writer on another thread may touch, and under which lock, is said beside each.
#pragma once

#include <ngtcp2/ngtcp2.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "net/quic_detail.h"

namespace vyr::net::quic_detail {

// Received bytes not yet read, in one buffer used as a ring, so a stream costs no
// allocation per packet. It grows to the most bytes held at once, which the stream's
// flow-control window bounds, and keeps that size while the stream lives.
class ByteRing {
 public:
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  void push(std::span<const std::uint8_t> bytes);
  // Moves up to `out.size()` bytes out; how many.
  std::size_t pop(std::span<std::uint8_t> out);
  void clear();

 private:
  // The first size is what a few packets need; doubling keeps the copies few.
  static constexpr std::size_t kFirstSize = 16 << 10;

  void grow(std::size_t need);

  std::vector<std::uint8_t> buf_;
  std::size_t head_ = 0;
  std::size_t size_ = 0;
};

class StreamCore {
 public:
  StreamCore(std::shared_ptr<ConnCore> conn, std::int64_t id, const Strand& strand,
             std::uint64_t send_limit, std::uint64_t credit_batch)
      : conn(std::move(conn)),
        id(id),
        send_limit(send_limit),
        credit_batch(credit_batch),
        readable(strand),
        writable(strand),
        acked(strand) {}

  std::shared_ptr<ConnCore> conn;
  const std::int64_t id;
  // Bytes of this stream held here until acknowledged; a writer waits beyond them.
  const std::uint64_t send_limit;
  // Read bytes whose credit a reader on another thread collects before handing it to
  // the strand: one credit update per batch rather than one per read.
  const std::uint64_t credit_batch;
  Signal readable;
  Signal writable;
  Signal acked;  // woken when acknowledgements reach a waiter of `acknowledged`

  // Readers and writers run on other threads: the bytes themselves go in and out under
  // this lock without a hop onto the strand, as long as nothing else about the stream
  // needs deciding. Held only briefly, never across a library call.
  mutable std::mutex mutex;

  // Receiving: the bytes not yet read, in order (guarded by `mutex`).
  ByteRing rx;
  // Bytes read whose stream credit has not gone back yet (guarded by `mutex`).
  std::uint64_t rx_owed = 0;
  std::atomic<bool> credit_posted{false};
  bool rx_fin = false;
  std::optional<std::uint64_t> rx_reset;
  bool rx_stopped = false;  // we told the peer we read no more

  // Sending: chunks from stream offset `tx_base` on; bytes before `tx_sent` are in
  // packets (kept until acknowledged), bytes up to `tx_end` are waiting to go. These
  // four and `tx_open` are guarded by `mutex`.
  std::deque<std::vector<std::uint8_t>> tx;
  std::uint64_t tx_base = 0;
  std::uint64_t tx_sent = 0;
  std::uint64_t tx_end = 0;
  // A writer may add bytes without asking the strand: cleared, for good, as soon as
  // anything would make a write fail (a stop, a reset, a finish, a closed connection).
  bool tx_open = true;
  std::atomic<bool> send_posted{false};
  bool fin_queued = false;
  bool fin_sent = false;
  bool tx_stopped = false;  // the peer asked us to stop sending
  bool reset_local = false;
  bool queued_for_send = false;
  bool closed = false;  // the library is done with the stream
  // Acknowledged: every byte before `tx_acked`, and the end of stream once `fin_acked`.
  // Strand only, as is `ack_awaited` (someone waits on `acked`).
  std::uint64_t tx_acked = 0;
  bool fin_acked = false;
  bool ack_awaited = false;

  bool tx_idle() const {
    std::lock_guard lock(mutex);
    return tx_sent == tx_end && (!fin_queued || fin_sent);
  }

  void close_fast_writes() {
    std::lock_guard lock(mutex);
    tx_open = false;
  }

  // Copies as much of `rest` as the send buffer has room for, dropping it from `rest`;
  // whether any was taken. `checked` says the strand has checked the stream is writable;
  // without it only a stream still open to writers takes bytes.
  bool append(std::span<const std::uint8_t>& rest, bool checked);

  // The waiting bytes as library vectors, at most `max` of them, and whether they run to
  // the end of what was written. The chunks stay where they are while the lock is
  // released: only the strand frees them.
  std::pair<std::size_t, bool> unsent_vecs(ngtcp2_vec* out, std::size_t max) const;

  // Counts `n` more bytes as sent; whether everything written has gone now.
  bool account_sent(std::uint64_t n) {
    std::lock_guard lock(mutex);
    tx_sent += n;
    return tx_sent == tx_end;
  }

  // The peer acknowledged `len` more bytes from `offset`, the bytes before it being
  // acknowledged already. Frees the chunks acknowledged; whether any was freed.
  //
  // The library tells of an acknowledged end of stream only by a call for the frame that
  // carried it: one with no new bytes, or one that completes the bytes. A call that completes
  // them after the end went out counts as the end's too; at worst the end is taken as
  // delivered one acknowledgement early, and a peer that loses the connection then reads an
  // end all the same.
  bool on_acked(std::uint64_t offset, std::uint64_t len);

  // Whether the peer has acknowledged everything written, and the end once finished.
  bool all_acked() const {
    std::lock_guard lock(mutex);
    return tx_acked >= tx_end && (!fin_queued || fin_acked);
  }

  std::uint64_t bytes_taken() const {
    std::lock_guard lock(mutex);
    return tx_end;
  }

  // Strand only: wakes a waiter of `acknowledged`, if any.
  void wake_ack_waiter() {
    if (!ack_awaited) return;
    ack_awaited = false;
    acked.notify();
  }

  void drop_send_buffers();
};
}  // namespace vyr::net::quic_detail
