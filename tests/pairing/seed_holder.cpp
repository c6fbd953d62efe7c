/*
 * Plays the seed holder against a joiner under test. Accept loops in a JoinSet take connections on
 * the bound endpoints, and each connection gets a detached task that answers from a script and
 * files what the joiner did in a Shared block. Those tasks own Shared through a shared_ptr, so it
 * can outlive the SeedHolder. The test thread blocks on Shared's condition variable in the wait
 * functions. A probe's reply carries the address where the ceremony runs, and a ceremony
 * alternates joiner frames and holder answers on one bidirectional stream.
 */
#include "pairing/seed_holder.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/strand.hpp>

#include <algorithm>
#include <utility>

#include "base/bytes.h"
#include "pairing/pair_responder.h"
#include "pairing/rendezvous.h"
#include "pairing/spake_side_b.h"
#include "pairing/transcript.h"

namespace vyr::pairing::testing {

// The script is const and set before any task starts, so tasks read it without the lock.
struct SeedHolder::Shared {
  explicit Shared(CeremonyScript s) : script(std::move(s)) {}
  const CeremonyScript script;

  std::mutex mutex;  // guards everything below
  std::condition_variable changed;
  std::size_t ceremonies_started = 0;
  // Overlapping ceremonies may end out of order, hence a map: a missing number means that ceremony
  // has not ended.
  std::map<std::size_t, CeremonyRecord> ceremonies;  // ended ceremonies, by number
  std::vector<ProbeRecord> probes;                   // per rendezvous endpoint

  // Notifies after the lock is released, so a woken waiter can take the mutex at once. `change`
  // must not call update() again, since the mutex is not recursive.
  template <class F>
  void update(F&& change) {
    {
      std::lock_guard lock(mutex);
      change();
    }
    changed.notify_all();
  }
};

namespace {

using SharedPtr = std::shared_ptr<SeedHolder::Shared>;

// Each task on a strand of its own, as the host's bounds and join sets run theirs.
void spawn(Runtime& runtime, Task<void> task) {
  // Nobody awaits the task: detached discards its outcome, even an escaping exception, so a failed
  // task shows only as a record that never arrives.
  asio::co_spawn(asio::make_strand(runtime.executor()), std::move(task), asio::detached);
}

// g++ 12 may destroy twice a temporary with a destructor built inside a co_await
// expression: such values are built as named values first.

// One frame from the joiner; none when the joiner ended its sending direction cleanly
// between frames; an error when the stream broke or the bytes do not decode.
Task<Result<std::optional<PairMessage>>> read_joiner_frame(net::RecvStream& recv) {
  std::array<std::uint8_t, 4> header{};
  // read_some may return fewer than four bytes. Zero here is a clean end between frames, while an
  // end later in the frame is an error; after one byte, the next read asks for the other three.
  Result<std::size_t> first = co_await recv.read_some(header);
  if (!first) co_return std::unexpected(first.error());
  if (*first == 0) co_return std::optional<PairMessage>();
  Status rest = co_await recv.read_exact(std::span(header).subspan(*first));
  if (!rest) co_return std::unexpected(rest.error());
  // The length is big-endian: 00 00 00 05 announces a five-byte body.
  Bytes body(load_be<std::uint32_t>(std::span<const std::uint8_t, 4>(header)));
  rest = co_await recv.read_exact(body);
  if (!rest) co_return std::unexpected(rest.error());
  PairResult<PairMessage> message = decode_message(body);
  if (!message) co_return fail(ErrorKind::InvalidData, message.error().message);
  co_return std::optional<PairMessage>(std::move(*message));
}

// `body` goes out as given, so a script can send bytes that do not decode.
Task<Status> write_frame(net::SendStream& send, std::span<const std::uint8_t> body) {
  Bytes frame;
  put_u32(frame, static_cast<std::uint32_t>(body.size()));
  put_bytes(frame, body);
  co_return co_await send.write_all(frame);
}

// Reads what the joiner still sends until its sending direction ends or breaks.
Task<void> drain(net::RecvStream& recv, CeremonyRecord& record) {
  // A frame that does not decode ends the loop like a broken stream and leaves joiner_finished
  // false.
  for (;;) {
    Result<std::optional<PairMessage>> got = co_await read_joiner_frame(recv);
    if (!got) co_return;
    if (!*got) {
      record.joiner_finished = true;
      co_return;
    }
    record.received.push_back(std::move(**got));
  }
}

// The next frame, recorded; none when it is not of kind T (the stream is then drained).
template <class T>
Task<std::optional<T>> expect_frame(net::RecvStream& recv, CeremonyRecord& record) {
  Result<std::optional<PairMessage>> got = co_await read_joiner_frame(recv);
  if (!got) co_return std::nullopt;
  if (!*got) {
    record.joiner_finished = true;
    co_return std::nullopt;
  }
  // Copied, not moved, because the message is still read below.
  record.received.push_back(**got);
  if (const T* message = std::get_if<T>(&(*got)->kind)) co_return *message;
  // The unexpected frame is already recorded; draining adds whatever follows it, so a test sees
  // all the joiner sent after going off course.
  co_await drain(recv, record);
  co_return std::nullopt;
}

// Plays a scripted answer at `point` when there is one; true when it did.
Task<bool> play_replacement(const CeremonyScript& script, HolderPoint point,
                            net::SendStream& send) {
  // True for both kinds, and the caller then stops the ceremony. Send also ends the holder's
  // direction; Silent leaves it open, so the joiner sees neither data nor an end.
  auto found = script.replace.find(point);
  if (found == script.replace.end()) co_return false;
  if (found->second.kind == HolderAction::Kind::Send) {
    (void)co_await write_frame(send, found->second.body);
    (void)co_await send.finish();
  }
  co_return true;
}

// The holder's answers, in protocol order, until the script or the joiner stops it.
Task<void> play_ceremony(const CeremonyScript& script, net::EndpointId joiner_id,
                         net::EndpointId own_id, net::SendStream& send, net::RecvStream& recv,
                         CeremonyRecord& record) {
  auto hello = co_await expect_frame<PairMessage::Hello>(recv, record);
  if (!hello) co_return;
  if (co_await play_replacement(script, HolderPoint::Announce, send)) co_return;
  const Bytes announce = responder::encode_announce(script.announce);
  (void)co_await write_frame(send, announce);

  auto spake1 = co_await expect_frame<PairMessage::Spake1>(recv, record);
  if (!spake1) co_return;
  // The subnet and step are the joiner's claims from its Hello, but its key comes from the
  // connection. A joiner behind a relay would therefore get different identities and a different
  // key.
  const CeremonyContext context{hello->subnet, script.announce, hello->step, joiner_id, own_id};
  const Bytes id_a = pairing_id(context, PairingRole::Initiator);
  const Bytes id_b = pairing_id(context, PairingRole::Responder);
  const SpakeSideB side_b(SpakeSideB::random_scalar(), as_bytes(script.code), id_a, id_b);
  const auto key = side_b.finish(spake1->msg);
  // When the joiner's message is refused, a placeholder key lets the exchange run on to Confirm;
  // the `key &&` test below then forces a negative verdict.
  const SpakeKey shared_key = key ? *key : SpakeKey{};
  ConfirmTag tag =
      confirm_tag(context, shared_key, PairingRole::Responder, spake1->msg, side_b.message());
  // Flipped after the tag is computed, so everything else in the answer stays correct and only the
  // tag check can fail.
  if (script.wrong_tag) tag[0] ^= 0x01;
  if (co_await play_replacement(script, HolderPoint::Spake2, send)) co_return;
  const Bytes spake2 = responder::encode_spake2(side_b.message(), tag);
  (void)co_await write_frame(send, spake2);

  auto confirm = co_await expect_frame<PairMessage::Confirm>(recv, record);
  if (!confirm) co_return;
  const bool tag_ok = key && verify_confirm_tag(context, shared_key, PairingRole::Initiator,
                                                spake1->msg, side_b.message(), confirm->tag);
  // Recorded before the Done replacement, so the verdict is kept even when the script changes that
  // answer.
  record.joiner_tag_ok = tag_ok;
  if (co_await play_replacement(script, HolderPoint::Done, send)) co_return;
  const Bytes done = responder::encode_done(tag_ok);
  (void)co_await write_frame(send, done);
  // Done has told the joiner of the failure, and the seed must not follow a tag that did not
  // verify.
  if (!tag_ok) co_return;
  if (co_await play_replacement(script, HolderPoint::Seed, send)) co_return;
  const Bytes seed =
      responder::encode_seed(script.seed, script.epoch, script.members, script.tombstones);
  (void)co_await write_frame(send, seed);
  (void)co_await send.finish();
}

// The holder's side of one ceremony; the record is complete once the joiner's sending
// direction has ended or broken.
Task<void> answer_ceremony(net::ConnectionPtr connection, net::EndpointId own_id, SharedPtr shared,
                           std::size_t number) {
  // Local to this task, so it needs no lock until it is filed below.
  CeremonyRecord record;
  Result<net::BiStream> stream = co_await connection->accept_bidirectional();
  if (stream) {
    co_await play_ceremony(shared->script, connection->remote_id(), own_id, *stream->send,
                           *stream->recv, record);
    // The ceremony may stop early or just after its last answer; this gathers the remaining frames
    // before the record is filed.
    co_await drain(*stream->recv, record);
  }
  // Filed even when no stream was opened, so wait_ceremony then returns an empty record instead of
  // running into its limit.
  shared->update([&] { shared->ceremonies[number] = std::move(record); });
  // The joiner may still be reading what was sent: the connection stays until it goes.
  (void)co_await connection->closed();
}

Task<void> accept_ceremonies(net::EndpointPtr endpoint, SharedPtr shared, Runtime* runtime) {
  for (;;) {
    auto accepting = endpoint->accept(std::string(net::kPairProtocol));
    Result<net::ConnectionPtr> connection = co_await std::move(accepting);
    if (!connection) co_return;
    std::size_t number = 0;
    // Numbered before the task is spawned, so numbers follow the order of acceptance, starting at
    // 0, however the tasks interleave.
    shared->update([&] { number = shared->ceremonies_started++; });
    spawn(*runtime, answer_ceremony(std::move(*connection), endpoint->id(), shared, number));
  }
}

// The script and address are taken by value because this detached task can outlive the loop that
// spawned it.
Task<void> answer_probe(net::ConnectionPtr connection, ProbeScript script,
                        net::EndpointAddr ceremony_addr, SharedPtr shared, std::size_t index) {
  // No return here: the close must still reach `closes` below, or wait_probe_closes would count
  // short.
  if (script.kind == ProbeScript::Kind::Hangup) connection->close(1, "no");
  Result<net::BiStream> stream = co_await connection->accept_bidirectional();
  if (stream) {
    std::array<std::uint8_t, 16> sink{};
    // The request's content is ignored; the reply waits only for the prober's sending direction to
    // end or break.
    for (;;) {
      Result<std::size_t> got = co_await stream->recv->read_some(sink);
      if (!got || *got == 0) break;
    }
    std::string text = net::endpoint_addr_to_text(script.address.value_or(ceremony_addr));
    // With an 80-byte address, length 100 appends 20 blanks and length 10 keeps the first 10
    // bytes. The prefix is taken afterwards and so matches what is sent.
    if (script.kind == ProbeScript::Kind::Length) text.resize(script.length, ' ');
    if (script.kind != ProbeScript::Kind::Silent) {
      Bytes reply;
      put_u32(reply, static_cast<std::uint32_t>(text.size()));
      put_bytes(reply, text);
      (void)co_await stream->send->write_all(reply);
      (void)co_await stream->send->finish();
    }
  }
  net::CloseInfo closed = co_await connection->closed();
  // Looked up by index under the lock, since serve_rendezvous may resize the vector and move its
  // elements.
  shared->update([&] { shared->probes[index].closes.push_back(std::move(closed)); });
}

Task<void> accept_probes(net::EndpointPtr endpoint, ProbeScript script,
                         net::EndpointAddr ceremony_addr, SharedPtr shared, std::size_t index,
                         Runtime* runtime) {
  for (;;) {
    auto accepting = endpoint->accept(std::string(net::kPairMeetProtocol));
    Result<net::ConnectionPtr> connection = co_await std::move(accepting);
    if (!connection) co_return;
    // Counted on acceptance, so `probes` can run ahead of the number of closes.
    shared->update([&] { ++shared->probes[index].probes; });
    spawn(*runtime, answer_probe(std::move(*connection), script, ceremony_addr, shared, index));
  }
}

Task<void> until_all_ended(JoinSet<void>& tasks) {
  for (;;) {
    auto next = tasks.join_next();
    if (!co_await std::move(next)) co_return;
  }
}

}  // namespace

SeedHolder::SeedHolder(Runtime& runtime, BindEndpoint bind, CeremonyScript script)
    : runtime_(runtime),
      bind_(std::move(bind)),
      shared_(std::make_shared<Shared>(std::move(script))) {
  accepts_ = std::make_unique<JoinSet<void>>(runtime_.executor());
  // A new key for each holder gives it its own identity. The endpoint is bound before the loop
  // that accepts on it is spawned.
  ceremony_ = bind_(store::generate_signing_key(), {std::string(net::kPairProtocol)});
  accepts_->spawn(accept_ceremonies(ceremony_, shared_, &runtime_));
}

SeedHolder::~SeedHolder() {
  accepts_->cancel_all();
  // cancel_all only asks the loops to stop; this waits until the set is empty. Detached ceremony
  // and probe tasks are not in the set and are not waited for.
  block_on(runtime_, until_all_ended(*accepts_));
  for (const net::EndpointPtr& endpoint : rendezvous_) endpoint->close();
  ceremony_->close();
}

void SeedHolder::serve_rendezvous(std::string_view subnet, std::uint64_t slot,
                                  std::array<ProbeScript, 3> scripts) {
  const auto window = rendezvous_window(subnet, slot);
  // At slot 0 the window's keys are those of slots 0, 0 and 1: places 0 and 1 share one endpoint,
  // place 2 gets the next, and scripts[1] goes unused.
  std::map<SlotKey, std::size_t> bound;  // slot key -> its endpoint's index
  for (std::size_t place = 0; place < window.size(); ++place) {
    if (auto same = bound.find(window[place]); same != bound.end()) {
      place_endpoint_[place] = same->second;
      continue;
    }
    // The same index addresses rendezvous_ and probes, which grow together. A second call appends
    // endpoints and repoints the places; the earlier endpoints keep serving.
    const std::size_t index = rendezvous_.size();
    bound.emplace(window[place], index);
    place_endpoint_[place] = index;
    // The entry must exist before the accept loop starts, because that loop writes to it.
    shared_->update([&] { shared_->probes.resize(index + 1); });
    rendezvous_.push_back(
        bind_(rendezvous_secret(window[place]), {std::string(net::kPairMeetProtocol)}));
    accepts_->spawn(accept_probes(rendezvous_.back(), scripts[place], ceremony_addr(), shared_,
                                  index, &runtime_));
  }
}

std::optional<CeremonyRecord> SeedHolder::wait_ceremony(std::size_t index,
                                                        std::chrono::milliseconds limit) {
  // The predicate is tested before sleeping, so a ceremony that has already ended returns at once.
  // The record is copied under the lock.
  std::unique_lock lock(shared_->mutex);
  if (!shared_->changed.wait_for(lock, limit,
                                 [&] { return shared_->ceremonies.contains(index); })) {
    return std::nullopt;
  }
  return shared_->ceremonies.at(index);
}

std::optional<ProbeRecord> SeedHolder::wait_probe_closes(std::size_t place, std::size_t closes,
                                                         std::chrono::milliseconds limit) {
  // A place above 2 throws, and so does the lookup in probes before serve_rendezvous has run.
  const std::size_t index = place_endpoint_.at(place);
  std::unique_lock lock(shared_->mutex);
  if (!shared_->changed.wait_for(
          lock, limit, [&] { return shared_->probes.at(index).closes.size() >= closes; })) {
    return std::nullopt;
  }
  return shared_->probes.at(index);
}

// A snapshot without waiting, useful for checking that a place was not probed so far.
ProbeRecord SeedHolder::probe_record(std::size_t place) {
  std::lock_guard lock(shared_->mutex);
  return shared_->probes.at(place_endpoint_.at(place));
}

}  // namespace vyr::pairing::testing
