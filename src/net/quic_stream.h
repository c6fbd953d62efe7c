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
// - Strand only: the signals, the flags the stream's state is decided by, and every verb
//   below the fast paths. The connection (ConnCore) and the library's callbacks
//   (ConnCallbacks) call them: the connection decides what the library is told, the stream
//   what its own flags allow. A verb that takes `conn_gone` is told the connection's error
//   once the connection can carry nothing more, and ranks it among the stream's own.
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

  // ---- any thread ----
  // Copies as much of `rest` as the send buffer has room for while the stream is open to
  // writers, dropping it from `rest`, and has the strand send it, once for however many
  // writes come before that runs.
  void write_buffered(std::span<const std::uint8_t>& rest);
  // Moves bytes already received into `out`; how many. They are owed as credit of the
  // stream and the connection, which the strand is asked to give back once a batch of either
  // is due.
  std::size_t read_buffered(std::span<std::uint8_t> out);
  // Bytes writers have handed this stream over its life.
  std::uint64_t bytes_taken() const {
    std::lock_guard lock(mutex_);
    return tx_end_;
  }

  // ---- strand only: what a waiting reader, writer and waiter for acknowledgements wait on ----
  Signal& readable() { return readable_; }
  Signal& writable() { return writable_; }
  Signal& acked() { return acked_; }

  // ---- strand only: the application's steps, as the connection runs them ----
  // Takes as much of `rest` as the send buffer has room for: whether any was taken, or why
  // the sending half takes nothing more.
  Result<bool> write(std::span<const std::uint8_t>& rest, const std::optional<IoError>& conn_gone);
  // Queues the end of stream after the bytes written: whether it is newly queued (the
  // connection must send it), or why it cannot be. Queued before, it stays so, whatever
  // became of the stream or the connection since: a retry's finish learns from the wait for
  // acknowledgements whether the end arrived.
  Result<bool> queue_finish(const std::optional<IoError>& conn_gone);
  // The outcome of a wait for acknowledgements; none while it must wait on `acked()`.
  std::optional<Status> ack_outcome(const std::optional<IoError>& conn_gone);
  // A read that found no bytes waiting: end of stream, the error, or none while it must wait
  // on `readable()`.
  std::optional<Result<std::size_t>> empty_read_outcome(const std::optional<IoError>& conn_gone);
  // The sending half dropped before its end: whether the peer must be told of a reset (not
  // when the end was queued, the stream closed or the reset is told already).
  bool start_reset();
  // The receiving half dropped: whether the peer must be asked to stop sending (not when the
  // stream ended or closed, or it was asked already).
  bool stop_reading();
  // Frees the bytes that arrived unread and forgets the credit owed for them: how many
  // there were, which the connection's credit no longer waits for.
  std::uint64_t drop_unread();
  // A read on the strand: moves received bytes into `out`, owed as the stream's credit
  // (the connection counts its own); how many.
  std::size_t take_bytes(std::span<std::uint8_t> out) { return take(out).first; }
  // The stream credit owed for bytes read, which the connection gives back now.
  std::uint64_t take_owed_credit() {
    std::lock_guard lock(mutex_);
    return std::exchange(rx_owed_, 0);
  }

  // ---- strand only: what the connection's sending loop asks and tells ----
  bool closed() const { return closed_; }
  // Nothing waits to go: every byte written is in a packet, and the end too once queued.
  bool tx_idle() const {
    std::lock_guard lock(mutex_);
    return tx_sent_ == tx_end_ && (!fin_queued_ || fin_sent_);
  }
  // Marks the stream as in the connection's queue of streams to send; false when it is
  // there already or closed, so that it is queued at most once.
  bool mark_queued() {
    if (queued_for_send_ || closed_) return false;
    queued_for_send_ = true;
    return true;
  }
  void unmark_queued() { queued_for_send_ = false; }
  // The waiting bytes as library vectors, at most `max` of them, and whether the end goes
  // with them (it is queued and they run to the end of what was written). The chunks stay
  // where they are while the lock is released: only the strand frees them.
  std::pair<std::size_t, bool> unsent_vecs(ngtcp2_vec* out, std::size_t max) const;
  // `n` more bytes went into a packet, with the end if `with_fin` and they were the last.
  void on_sent(std::uint64_t n, bool with_fin);
  // The library found the sending half shut though we never reset it: the peer asked us to
  // stop (ngtcp2 0.12.1 says so by no callback). A writer and a waiter for acknowledgements
  // hear of it.
  void on_shut_by_peer();

  // ---- strand only: what the library's callbacks tell ----
  // Whether nobody reads this stream any more (its bytes' credit goes straight back).
  bool reading_stopped() const { return rx_stopped_; }
  void on_received(std::span<const std::uint8_t> bytes, bool fin);
  void on_reset_by_peer(std::uint64_t code);
  // The peer acknowledged `len` more bytes from `offset`, the bytes before it being
  // acknowledged already. Frees the chunks acknowledged and wakes whoever that concerns.
  //
  // The library tells of an acknowledged end of stream only by a call for the frame that
  // carried it: one with no new bytes, or one that completes the bytes. A call that completes
  // them after the end went out counts as the end's too; at worst the end is taken as
  // delivered one acknowledgement early, and a peer that loses the connection then reads an
  // end all the same.
  void on_acked(std::uint64_t offset, std::uint64_t len);
  // The connection started closing: no write goes on, no acknowledgement comes, and every
  // waiter finds out.
  void on_conn_closing();
  // The library is done with the stream, or its connection is gone: nothing more moves, and
  // every waiter finds out.
  void on_closed();

 private:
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

  void close_fast_writes() {
    std::lock_guard lock(mutex_);
    tx_open_ = false;
  }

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
