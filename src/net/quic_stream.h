// One stream of a QUIC connection: the bytes received and not yet read, the bytes written
// and not yet acknowledged, and the flags the strand decides by. Which of them a reader or
// writer on another thread may touch, and under which lock, is said on the class.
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

// One stream of a connection.
//
// Who touches what:
// - Any thread: the fast paths below. A reader takes bytes waiting and a writer adds bytes
//   while there is room, under `mutex_`, without a hop onto the strand; each asks the strand
//   at most once until that has run (`credit_posted_`, `send_posted_`) for a batch of credit
//   or a flush. The connection, the id and the limits never change.
// - Strand only: the signals, the flags the stream's state is decided by, and every step that
//   decides. Those steps belong to the connection (ConnCore's verbs that take a stream) and to
//   the library's callbacks (ConnCallbacks), the two friends, and reach the state below.
// - Under `mutex_`: the bytes themselves (`rx_`, `rx_owed_`, `tx_` and its offsets, `tx_open_`),
//   which the fast paths move beside the strand, and the acknowledged marks, set in the step
//   that frees acknowledged bytes. Held only briefly, never across a library call.
class StreamCore : public std::enable_shared_from_this<StreamCore> {
 public:
  StreamCore(std::shared_ptr<ConnCore> conn, std::int64_t id, const Strand& strand,
             std::uint64_t send_limit, std::uint64_t credit_batch)
      : conn_(std::move(conn)),
        id_(id),
        send_limit_(send_limit),
        credit_batch_(credit_batch),
        readable_(strand),
        writable_(strand),
        acked_(strand) {}

  const std::shared_ptr<ConnCore>& conn() const { return conn_; }
  std::int64_t id() const { return id_; }

  // Any thread. Copies as much of `rest` as the send buffer has room for while the stream is
  // open to writers, dropping it from `rest`, and has the strand send it, once for however
  // many writes come before that runs.
  void write_buffered(std::span<const std::uint8_t>& rest);
  // Any thread. Moves bytes already received into `out`; how many. They are owed as credit
  // of the stream and the connection, which the strand is asked to give back once a batch of
  // either is due.
  std::size_t read_buffered(std::span<std::uint8_t> out);
  // Any thread. Bytes writers have handed this stream over its life.
  std::uint64_t bytes_taken() const {
    std::lock_guard lock(mutex_);
    return tx_end_;
  }

  // Strand only: what a waiting reader, writer and waiter for acknowledgements wait on.
  Signal& readable() { return readable_; }
  Signal& writable() { return writable_; }
  Signal& acked() { return acked_; }

 private:
  friend class ConnCore;
  friend struct ConnCallbacks;

  // Copies as much of `rest` as the send buffer has room for, dropping it from `rest`;
  // whether any was taken. `checked` says the strand has checked the stream is writable;
  // without it only a stream still open to writers takes bytes.
  bool append(std::span<const std::uint8_t>& rest, bool checked);

  // Moves received bytes into `out`, counting them as owed credit of the stream: how many,
  // and how much the stream is owed now.
  std::pair<std::size_t, std::uint64_t> take(std::span<std::uint8_t> out) {
    std::lock_guard lock(mutex_);
    const std::size_t n = rx_.pop(out);
    rx_owed_ += n;
    return {n, rx_owed_};
  }

  bool tx_idle() const {
    std::lock_guard lock(mutex_);
    return tx_sent_ == tx_end_ && (!fin_queued_ || fin_sent_);
  }

  void close_fast_writes() {
    std::lock_guard lock(mutex_);
    tx_open_ = false;
  }

  // The waiting bytes as library vectors, at most `max` of them, and whether they run to
  // the end of what was written. The chunks stay where they are while the lock is
  // released: only the strand frees them.
  std::pair<std::size_t, bool> unsent_vecs(ngtcp2_vec* out, std::size_t max) const;

  // Counts `n` more bytes as sent; whether everything written has gone now.
  bool account_sent(std::uint64_t n) {
    std::lock_guard lock(mutex_);
    tx_sent_ += n;
    return tx_sent_ == tx_end_;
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
    std::lock_guard lock(mutex_);
    return tx_acked_ >= tx_end_ && (!fin_queued_ || fin_acked_);
  }

  // Wakes a waiter of `acknowledged`, if any.
  void wake_ack_waiter() {
    if (!ack_awaited_) return;
    ack_awaited_ = false;
    acked_.notify();
  }

  // The library is done with the stream, or its connection is gone: nothing more moves, and
  // every waiter finds out.
  void on_closed();

  void drop_send_buffers();

  const std::shared_ptr<ConnCore> conn_;
  const std::int64_t id_;
  // Bytes of this stream held here until acknowledged; a writer waits beyond them.
  const std::uint64_t send_limit_;
  // Read bytes whose credit a reader on another thread collects before handing it to
  // the strand: one credit update per batch rather than one per read.
  const std::uint64_t credit_batch_;
  Signal readable_;
  Signal writable_;
  Signal acked_;  // woken when acknowledgements reach a waiter of `acknowledged`

  mutable std::mutex mutex_;

  // Receiving: the bytes not yet read, in order (guarded by `mutex_`).
  ByteRing rx_;
  // Bytes read whose stream credit has not gone back yet (guarded by `mutex_`).
  std::uint64_t rx_owed_ = 0;
  std::atomic<bool> credit_posted_{false};
  bool rx_fin_ = false;
  std::optional<std::uint64_t> rx_reset_;
  bool rx_stopped_ = false;  // we told the peer we read no more

  // Sending: chunks from stream offset `tx_base_` on; bytes before `tx_sent_` are in
  // packets (kept until acknowledged), bytes up to `tx_end_` are waiting to go. These
  // four and `tx_open_` are guarded by `mutex_`.
  std::deque<std::vector<std::uint8_t>> tx_;
  std::uint64_t tx_base_ = 0;
  std::uint64_t tx_sent_ = 0;
  std::uint64_t tx_end_ = 0;
  // A writer may add bytes without asking the strand: cleared, for good, as soon as
  // anything would make a write fail (a stop, a reset, a finish, a closed connection).
  bool tx_open_ = true;
  std::atomic<bool> send_posted_{false};
  bool fin_queued_ = false;
  bool fin_sent_ = false;
  bool tx_stopped_ = false;  // the peer asked us to stop sending
  bool reset_local_ = false;
  bool queued_for_send_ = false;
  bool closed_ = false;  // the library is done with the stream
  // Acknowledged: every byte before `tx_acked_`, and the end of stream once `fin_acked_`.
  // Written on the strand under `mutex_`; `ack_awaited_` (someone waits on `acked_`) is the
  // strand's alone.
  std::uint64_t tx_acked_ = 0;
  bool fin_acked_ = false;
  bool ack_awaited_ = false;
};

}  // namespace vyr::net::quic_detail
