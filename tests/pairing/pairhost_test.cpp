// The pairing host's join from request to saved files, against the scripted seed holder
// over the in-memory endpoint, with the ceremony clock pinned.
#include "pairing/pairhost.h"

#include <gtest/gtest.h>
#if !defined(_WIN32)
#include <sys/stat.h>
#endif

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/hex.h"
#include "pairing/pair_responder.h"
#include "pairing/pairing_net_fixture.h"
#include "pairing/rendezvous.h"
#include "pairing/spake_side_b.h"
#include "pairing/transcript.h"
#include "store/peeraddrs.h"
#include "store/storelock.h"

namespace vyr::pairing {
namespace testing {
namespace {

// A pinned clock: step 56,666,667, 15 seconds into it.
constexpr std::uint64_t kNow = 1'700'000'025;
// Integer division: 1,700,000,025 / 30 gives 56,666,667. A code is first tried for this step and
// then for `kStep - 1`.
constexpr std::uint64_t kStep = kNow / kStepSecs;
constexpr std::string_view kSubnet = "lab";
constexpr std::string_view kCode = "428913";
constexpr std::string_view kWrongCode = "000000";

// The host name, machine id and lease epoch that the tests expect to find again in the roster
// entry of this machine.
const MachineFacts kMachine{"desk-2", "mid-2", 9};

// Fills the seed with rising bytes from `first`: 0xa0 gives a0, a1, a2 and so on. Each seed holder
// and each stored subnet uses its own start value, so a test can tell which seed ended up in the
// file.
SubnetSeed seed_of(std::uint8_t first) {
  SubnetSeed seed;
  for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<std::uint8_t>(first + i);
  return seed;
}

CeremonyScript holder_script(std::string code = std::string(kCode)) {
  CeremonyScript script;
  script.code = std::move(code);
  script.seed = seed_of(0xa0);
  script.epoch = 7;
  // The second field, the subnet, is empty because the seed message does not carry it; the joiner
  // fills in the subnet it joined. The same holds for the tombstone.
  script.members = {{std::string(64, 'a'), "", "far", "m-a", std::nullopt, "1690000000", 3}};
  script.tombstones = {{std::string(64, 'c'), "", "1690000001"}};
  return script;
}

std::string read_file(const std::filesystem::path& path) {
  // Binary mode, so line ends come back as they were written. A file that cannot be opened gives
  // an empty text.
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void write_file(const std::filesystem::path& path, std::string_view text) {
  // A test may write its file before any join has made the identity folder.
  std::filesystem::create_directories(path.parent_path());
  // The stream is a temporary and closes at the end of this statement, so the text is on disk
  // before the function returns.
  std::ofstream(path, std::ios::binary) << text;
}

#if !defined(_WIN32)
unsigned mode_of(const std::filesystem::path& path) {
  struct stat info {};
  // A path that cannot be examined gives 0, which matches none of the expected modes, so the
  // comparison fails instead of passing by chance.
  if (::stat(path.c_str(), &info) != 0) return 0;
  return info.st_mode & 0777;
}
#endif

std::size_t count_of(std::string_view text, std::string_view part) {
  std::size_t n = 0;
  // Moves on by one character after each match, so overlapping matches count too: "aa" occurs
  // twice in "aaa".
  for (auto at = text.find(part); at != std::string_view::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// A connection whose address has no transport address left, as a path that closed leaves.
class AddrlessConnection : public net::Connection {
 public:
  explicit AddrlessConnection(net::ConnectionPtr inner) : inner_(std::move(inner)) {}
  const net::EndpointId& remote_id() const override { return inner_->remote_id(); }
  std::string_view protocol() const override { return inner_->protocol(); }
  net::EndpointAddr remote_addr() const override {
    // The peer's id is kept, so the joiner still knows whom it talked to and lacks only a way to
    // reach it again. The other calls go straight to the wrapped connection.
    return net::EndpointAddr::id_only(inner_->remote_id());
  }
  Task<Result<net::BiStream>> open_bidirectional() override { return inner_->open_bidirectional(); }
  Task<Result<net::BiStream>> accept_bidirectional() override {
    return inner_->accept_bidirectional();
  }
  void close(std::uint64_t code, std::string_view reason) override { inner_->close(code, reason); }
  Task<net::CloseInfo> closed() override { return inner_->closed(); }
  std::optional<net::CloseInfo> close_info() const override { return inner_->close_info(); }

 private:
  net::ConnectionPtr inner_;
};

// The joiner's endpoint with two faults a test can ask for: connections whose address has
// no transport address, and connects that fail from a given attempt on.
class JoinerEndpoint : public net::Endpoint {
 public:
  struct Faults {
    bool addrless = false;
    // None refuses nothing. With 1, attempt 0 goes through and each later one fails, which lets
    // the first ceremony run and stops the retry.
    std::optional<std::size_t> refuse_from;  // the first connect attempt (from 0) to fail
  };
  JoinerEndpoint(net::EndpointPtr inner, Faults faults)
      : inner_(std::move(inner)), faults_(faults) {}

  const net::EndpointId& id() const override { return inner_->id(); }
  net::EndpointAddr local_addr() const override { return inner_->local_addr(); }
  Task<net::EndpointResult<net::ConnectionPtr>> connect(net::EndpointAddr addr,
                                                        std::string protocol) override {
    // Counted before the fault is applied, so `attempts()` includes refused connects. The counter
    // is atomic because connects run on the runtime while the test reads it.
    const std::size_t attempt = attempts_++;
    if (faults_.refuse_from && attempt >= *faults_.refuse_from) {
      co_return std::unexpected(net::EndpointError::connect("refused for the test"));
    }
    auto connecting = inner_->connect(std::move(addr), std::move(protocol));
    net::EndpointResult<net::ConnectionPtr> connected = co_await std::move(connecting);
    // A failed connect is passed on as it is: there is no connection to wrap.
    if (!connected || !faults_.addrless) co_return connected;
    co_return net::ConnectionPtr(std::make_shared<AddrlessConnection>(std::move(*connected)));
  }
  Task<Result<net::ConnectionPtr>> accept(std::string protocol) override {
    return inner_->accept(std::move(protocol));
  }
  void close() override { inner_->close(); }
  std::size_t attempts() const { return attempts_; }

 private:
  net::EndpointPtr inner_;
  Faults faults_;
  std::atomic<std::size_t> attempts_{0};
};

// What a turn holder does with the ceremony of one connection, in the order they come.
struct Turn {
  // Each kind first reads the Hello, so its step is recorded. Ceremony then runs the exchange to
  // its end, Busy answers with an abort, and Silent sends nothing while the connection stays open.
  enum class Kind { Ceremony, Busy, Silent };
  Kind kind = Kind::Ceremony;
  // Ceremony: the code it issued for each step; a step not listed has a code nobody types.
  std::map<std::uint64_t, std::string> codes;
};

// A seed holder whose codes depend on the step and whose answers change from one
// connection to the next, for the retry against the previous step. It hands out the seed
// without a roster.
class TurnHolder {
 public:
  TurnHolder(Runtime& runtime, net::EndpointPtr endpoint, std::vector<Turn> turns)
      : runtime_(runtime),
        endpoint_(std::move(endpoint)),
        shared_(std::make_shared<Shared>(std::move(turns))),
        accepts_(runtime.executor()) {
    // The loop gets shared pointers to the endpoint and the state, not a pointer to this object,
    // so its tasks never depend on the holder's address.
    accepts_.spawn(accept_loop(endpoint_, shared_, &runtime_));
  }
  TurnHolder(const TurnHolder&) = delete;
  TurnHolder& operator=(const TurnHolder&) = delete;
  ~TurnHolder() {
    // The accept loop ends before the endpoint closes under it.
    accepts_.cancel_all();
    // Cancelling only asks the loop to stop, so this waits until the set has no task left.
    block_on(runtime_, until_ended(accepts_));
    endpoint_->close();
  }

  net::EndpointAddr addr() const { return endpoint_->local_addr(); }
  // The steps of the Hellos received, in order.
  std::vector<std::uint64_t> steps() {
    // Connections are answered on the runtime's executor, so the list is copied under the lock.
    std::lock_guard lock(shared_->mutex);
    return shared_->steps;
  }

 private:
  // Shared ownership is needed because the answer to each connection runs detached: the destructor
  // waits for the accept loop but not for the answers, which may outlive the holder.
  struct Shared {
    explicit Shared(std::vector<Turn> t) : turns(std::move(t)) {}
    // Never changed after construction, so it is read without the lock.
    const std::vector<Turn> turns;
    std::mutex mutex;  // guards the fields below
    std::size_t accepted = 0;
    std::vector<std::uint64_t> steps;
  };
  using SharedPtr = std::shared_ptr<Shared>;

  static Task<void> until_ended(JoinSet<void>& tasks) {
    for (;;) {
      auto next = tasks.join_next();
      // `join_next` gives an empty result once no tasks are left, which ends the loop.
      if (!co_await std::move(next)) co_return;
    }
  }

  static Task<void> write(net::SendStream& send, Bytes body) {
    // `body` is a parameter taken by value, so it lives in this coroutine until the write is done.
    // The result is dropped because a joiner that has gone shows up as a failed read in `play`.
    auto writing = write_pair_frame(send, body);
    (void)co_await std::move(writing);
  }

  static Task<void> play(Turn turn, net::ConnectionPtr connection, net::EndpointId own_id,
                         net::BiStream& stream, SharedPtr shared) {
    // Plays the responder's side in a fixed order: Hello in, Announce out, Spake1 in, Spake2 out,
    // Confirm in, Done out and finally the seed. A failed read or a message of another kind ends
    // it without a reply.
    auto reading = read_pair_frame(*stream.recv);
    PairResult<PairMessage> first = co_await std::move(reading);
    if (!first) co_return;
    const auto* hello = std::get_if<PairMessage::Hello>(&first->kind);
    if (!hello) co_return;
    {
      // Recorded before the kind of the turn is looked at, so `steps()` also lists the Hellos that
      // got a Busy or no answer.
      std::lock_guard lock(shared->mutex);
      shared->steps.push_back(hello->step);
    }
    // `answer` still owns the stream and the connection and keeps both open, so the joiner runs
    // into its own time limit and not into a closed connection.
    if (turn.kind == Turn::Kind::Silent) co_return;
    if (turn.kind == Turn::Kind::Busy) {
      auto aborting = send_abort(*stream.send, static_cast<std::uint8_t>(AbortReason::Busy), 0);
      (void)co_await std::move(aborting);
      co_return;
    }
    // Sent to the joiner and also put into the context below. Both sides must build the same
    // context, or their confirm tags would not match.
    constexpr std::uint64_t kAnnounce = 42;
    auto announcing = write(*stream.send, responder::encode_announce(kAnnounce));
    co_await std::move(announcing);
    reading = read_pair_frame(*stream.recv);
    PairResult<PairMessage> second = co_await std::move(reading);
    if (!second) co_return;
    const auto* spake1 = std::get_if<PairMessage::Spake1>(&second->kind);
    if (!spake1) co_return;

    // The joiner opened the connection, so its id takes the initiator's place and this endpoint's
    // id the responder's. Swapping them would make even the right code fail.
    const CeremonyContext context{hello->subnet, kAnnounce, hello->step, connection->remote_id(),
                                  own_id};
    auto issued = turn.codes.find(hello->step);
    // A step without a code still runs the whole exchange, with a text that no test types. It
    // therefore fails at the confirm tag, just as a wrong code does.
    const std::string code = issued == turn.codes.end() ? "never typed" : issued->second;
    const SpakeSideB side_b(SpakeSideB::random_scalar(), as_bytes(code),
                            pairing_id(context, PairingRole::Initiator),
                            pairing_id(context, PairingRole::Responder));
    const auto key = side_b.finish(spake1->msg);
    // When `finish` yields no key, the exchange still goes on to the confirm message, but `ok`
    // below is then false whatever tag arrives.
    const SpakeKey shared_key = key ? *key : SpakeKey{};
    // The tag covers the context and both key-exchange messages and is made for the responder's
    // role. The joiner's tag is checked further down for the initiator's role, so neither side can
    // pass by echoing the tag it received.
    const ConfirmTag tag =
        confirm_tag(context, shared_key, PairingRole::Responder, spake1->msg, side_b.message());
    auto answering = write(*stream.send, responder::encode_spake2(side_b.message(), tag));
    co_await std::move(answering);

    reading = read_pair_frame(*stream.recv);
    PairResult<PairMessage> third = co_await std::move(reading);
    if (!third) co_return;
    const auto* confirm = std::get_if<PairMessage::Confirm>(&third->kind);
    if (!confirm) co_return;
    const bool ok = key && verify_confirm_tag(context, shared_key, PairingRole::Initiator,
                                              spake1->msg, side_b.message(), confirm->tag);
    auto done = write(*stream.send, responder::encode_done(ok));
    co_await std::move(done);
    // The refusal has already been sent as Done, so the joiner learns of the wrong code. The seed
    // goes out only after its tag has matched.
    if (!ok) co_return;
    // With both lists empty the encoder leaves out the roster section altogether. The seed starts
    // at 0x50, unlike the 0xa0 of the scripted holder.
    auto seeding = write(*stream.send, responder::encode_seed(seed_of(0x50), 3, {}, {}));
    co_await std::move(seeding);
    auto finishing = stream.send->finish();
    (void)co_await std::move(finishing);
  }

  static Task<void> answer(net::ConnectionPtr connection, net::EndpointId own_id, SharedPtr shared,
                           std::size_t number) {
    // Connections beyond the listed turns are treated as Silent, so an attempt the test did not
    // expect gets no usable answer.
    const Turn turn =
        number < shared->turns.size() ? shared->turns[number] : Turn{Turn::Kind::Silent, {}};
    auto accepting = connection->accept_bidirectional();
    Result<net::BiStream> stream = co_await std::move(accepting);
    if (stream) {
      auto playing = play(turn, connection, own_id, *stream, shared);
      co_await std::move(playing);
    }
    // The joiner may still be reading what was sent: the connection stays until it goes.
    auto closing = connection->closed();
    (void)co_await std::move(closing);
  }

  static Task<void> accept_loop(net::EndpointPtr endpoint, SharedPtr shared, Runtime* runtime) {
    for (;;) {
      auto accepting = endpoint->accept(std::string(net::kPairProtocol));
      Result<net::ConnectionPtr> connection = co_await std::move(accepting);
      if (!connection) co_return;
      std::size_t number = 0;
      {
        std::lock_guard lock(shared->mutex);
        // Numbers connections in the order they are accepted, which decides the turn each one
        // gets.
        number = shared->accepted++;
      }
      // Each connection is answered on a strand of its own, apart from the loop. An answer lasts
      // until the joiner closes, so waiting for it here would keep the retry's connection from
      // being accepted.
      asio::co_spawn(asio::make_strand(runtime->executor()),
                     answer(std::move(*connection), endpoint->id(), shared, number),
                     asio::detached);
    }
  }

  Runtime& runtime_;
  net::EndpointPtr endpoint_;
  SharedPtr shared_;
  JoinSet<void> accepts_;
};

// Fixture that runs the whole join driver with short pauses, a pinned clock and machine, and store
// files in a scratch folder. `settings()` returns a fresh copy each time, which a test may change
// before it calls `join_with`.
class PairHost : public PairingNetFixture {
 protected:
  PairJoinSettings settings() const {
    PairJoinSettings settings;
    // A pause of 20 ms against a limit of 300 ms leaves room for several meet attempts before the
    // join gives up.
    settings.meet_retry_pause = 20ms;
    settings.meet_give_up = 300ms;
    settings.probe_limit = 1s;
    // Long enough not to cut off a normal ceremony on a slow machine; the tests about the limit
    // set a shorter one.
    settings.ceremony_limit = kSoon;
    settings.retry_pause = 20ms;
    settings.clock = [] { return kNow; };
    settings.machine = [] { return kMachine; };
    settings.paths = paths_;
    return settings;
  }

  // An address makes the join connect to it directly; none makes it look for the seed holder
  // through the rendezvous.
  PairJoinResult join(std::optional<net::EndpointAddr> responder) {
    return join_with(joiner_, std::move(responder), settings());
  }
  PairJoinResult join_with(net::EndpointPtr endpoint, std::optional<net::EndpointAddr> responder,
                           PairJoinSettings settings, std::string subnet = std::string(kSubnet),
                           std::string code = std::string(kCode)) {
    auto driver = pair_join_driver(std::move(endpoint), std::move(subnet), std::move(code),
                                   std::move(responder), std::move(settings));
    return run(std::move(driver));
  }

  net::EndpointPtr joiner_with(JoinerEndpoint::Faults faults) {
    return std::make_shared<JoinerEndpoint>(joiner_, faults);
  }

  // Loads the file anew at each call, so the tests see what the join saved on disk and not
  // something held in memory.
  store::SubnetStore subnets() const { return store::SubnetStore::load_from(paths_.subnet); }
  store::RosterStore roster() const { return store::RosterStore::load_from(paths_.roster); }
  std::string own_key() const { return net::local_endpoint_id_hex(*joiner_); }

  // Must stay above `paths_`, which is built from it: members are initialised in the order they
  // are declared.
  std::filesystem::path identity_ = scratch_ / "home" / "identity";
  PairStorePaths paths_{identity_ / "subnet.json", identity_ / "roster.json",
                        identity_ / "peer-addrs.json"};
};

const std::string kJoined = "joined subnet 'lab'";

// --- outcomes ------------------------------------------------------------------------

TEST(PairJoinErrorText, EachErrorHasItsDetailAndOnlyBusyCarriesSeconds) {
  struct Case {
    PairJoinError error;
    PairJoinError::Kind kind;
    std::string detail;
    std::optional<std::uint64_t> retry_after_secs;
  };
  using K = PairJoinError::Kind;
  // Busy has two texts: with seconds it reads as a rate limit, without them as another ceremony in
  // progress. Only the first carries `retry_after_secs`, which callers can use without parsing the
  // text.
  const Case cases[] = {
      {PairJoinError::no_seed_holder("rendezvous meet: connect failed: x"), K::NoSeedHolder,
       "no seed-holder found: rendezvous meet: connect failed: x", std::nullopt},
      {PairJoinError::wrong_code(), K::WrongCode, "pairing confirmation failed (wrong code?)",
       std::nullopt},
      {PairJoinError::busy(30), K::Busy, "rate-limited \u2014 retry in 30s", 30},
      {PairJoinError::busy(std::nullopt), K::Busy, "responder busy with another ceremony",
       std::nullopt},
      {PairJoinError::unknown_subnet("lab"), K::UnknownSubnet, "responder holds no subnet 'lab'",
       std::nullopt},
      {PairJoinError::clock_skew(), K::ClockSkew,
       "TOTP step rejected \u2014 check this machine's clock", std::nullopt},
      {PairJoinError::other("ceremony exceeded 60s"), K::Other, "ceremony exceeded 60s",
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.detail);
    EXPECT_EQ(c.error.kind, c.kind);
    EXPECT_EQ(c.error.display(), c.detail);
    EXPECT_EQ(c.error.retry_after_secs, c.retry_after_secs);
  }
}

TEST(PairJoinErrorText, TheDashesAreEmDashes) {
  EXPECT_NE(PairJoinError::busy(5).display().find("\xE2\x80\x94"), std::string::npos);
  EXPECT_NE(PairJoinError::clock_skew().display().find("\xE2\x80\x94"), std::string::npos);
  EXPECT_NE(std::string(kCodeRotatedLine).find("\xE2\x80\x94"), std::string::npos);
}

TEST(PairErrorFromOutcome, EachCeremonyFailureMapsToItsJoinError) {
  // Transport and protocol failures keep their text under the general kind. A rejected step
  // becomes a clock problem and a failed confirmation a wrong code, since those are what the user
  // can do something about.
  const std::pair<JoinOutcome, PairJoinError> cases[] = {
      {JoinOutcome::transport("open_bi: gone"), PairJoinError::other("open_bi: gone")},
      {JoinOutcome::protocol("expected Seed, got Abort"),
       PairJoinError::other("expected Seed, got Abort")},
      {JoinOutcome::busy(30), PairJoinError::busy(30)},
      {JoinOutcome::busy(std::nullopt), PairJoinError::busy(std::nullopt)},
      {JoinOutcome::step_rejected(), PairJoinError::clock_skew()},
      {JoinOutcome::unknown_subnet("lab"), PairJoinError::unknown_subnet("lab")},
      {JoinOutcome::confirmation_failed(), PairJoinError::wrong_code()},
  };
  for (const auto& [outcome, error] : cases) {
    SCOPED_TRACE(outcome.describe());
    EXPECT_EQ(pair_error_from_outcome(outcome), error);
  }
}

// --- a successful join ---------------------------------------------------------------

TEST_F(PairHost, AJoinAtAGivenAddressSavesSeedRosterAndAddressInPrivateFiles) {
  SeedHolder holder(runtime_, binder(), holder_script());
  const std::string holder_key = net::endpoint_id_hex(holder.ceremony_endpoint()->id());
  const Json holder_addr = net::endpoint_addr_to_json(holder.ceremony_addr());

  // Ends the test on failure, because the checks that follow read the files a successful join
  // leaves.
  ASSERT_EQ(join(holder.ceremony_addr()), kJoined);

  const store::SubnetStore saved = subnets();
  ASSERT_EQ(saved.subnets.size(), 1u);
  EXPECT_EQ(saved.subnets[0].name, "lab");
  EXPECT_EQ(saved.subnets[0].seed_hex, hex_lower(seed_of(0xa0)));
  EXPECT_EQ(saved.subnets[0].epoch, 7u);

  // The member from the seed message comes first, now with its subnet filled in. The seed holder
  // follows with its address, no label and lease epoch 0, and this machine last with its own
  // facts. The two new entries carry the pinned clock's time as last seen.
  const std::vector<store::RosterEntry> members = {
      {std::string(64, 'a'), "lab", "far", "m-a", std::nullopt, "1690000000", 3},
      {holder_key, "lab", "", "", holder_addr, "1700000025", 0},
      {own_key(), "lab", "desk-2", "mid-2", std::nullopt, "1700000025", 9},
  };
  EXPECT_EQ(roster().members, members);
  const std::vector<store::Tombstone> tombstones = {{std::string(64, 'c'), "lab", "1690000001"}};
  EXPECT_EQ(roster().tombstones, tombstones);

  const store::PeerAddrStore addrs = store::PeerAddrStore::load_from(paths_.peer_addrs);
  ASSERT_TRUE(addrs.addrs.contains(holder_key));
  EXPECT_TRUE(store::same_json_value(addrs.addrs.at(holder_key), holder_addr));

#if !defined(_WIN32)  // Windows keeps no modes: the platform tests read its owner-only lists
  // The seed files are the user's alone, in a folder that is too.
  EXPECT_EQ(mode_of(identity_), 0700u);
  EXPECT_EQ(mode_of(paths_.subnet), 0600u);
  EXPECT_EQ(mode_of(paths_.roster), 0600u);
  EXPECT_EQ(mode_of(paths_.peer_addrs), 0600u);
#endif

  // Waits until the holder has its record of the ceremony, which may be slightly after the joiner
  // has finished.
  const CeremonyRecord record = *holder.wait_ceremony(0, kSoon);
  EXPECT_EQ(std::get<PairMessage::Hello>(record.received[0].kind),
            (PairMessage::Hello{"lab", kStep, Intro{"desk-2", "mid-2"}}));
}

TEST_F(PairHost, AJoinWithoutAnAddressFindsTheSeedHolderByTheMeet) {
  SeedHolder holder(runtime_, binder(), holder_script());
  // Served for the subnet and the step that the joiner works out from its pinned clock. With no
  // address given, this meet is its only way to the holder.
  holder.serve_rendezvous(kSubnet, kStep, {});

  ASSERT_EQ(join(std::nullopt), kJoined);
  EXPECT_EQ(subnets().subnets.at(0).seed_hex, hex_lower(seed_of(0xa0)));
}

TEST_F(PairHost, AMachineWithoutAHostNameSendsNoIntroAndRegistersAnEmptyLabel) {
  SeedHolder holder(runtime_, binder(), holder_script());
  // Written with `this->` because the new variable hides the method of the same name within its
  // own initializer.
  PairJoinSettings settings = this->settings();
  settings.machine = [] { return MachineFacts{std::nullopt, "mid-2", 9}; };

  ASSERT_EQ(join_with(joiner_, holder.ceremony_addr(), settings), kJoined);

  const CeremonyRecord record = *holder.wait_ceremony(0, kSoon);
  // The intro is left out as a whole, although the machine id is known. The roster entry checked
  // below still gets that id, with an empty label.
  EXPECT_EQ(std::get<PairMessage::Hello>(record.received[0].kind).intro, std::nullopt);
  store::RosterStore saved = roster();
  const store::RosterEntry* self = saved.find("lab", own_key());
  ASSERT_NE(self, nullptr);
  EXPECT_EQ(self->label, "");
  EXPECT_EQ(self->machine_id, "mid-2");
}

// The ceremony clock may wait seconds on a time server; mesh sync must not wait behind it.
TEST_F(PairHost, TheCeremonyClockIsNeverReadWhileTheStoreLockIsHeld) {
  SeedHolder holder(runtime_, binder(), holder_script());
  std::mutex mutex;
  std::vector<bool> lock_free_at_read;
  PairJoinSettings settings = this->settings();
  settings.clock = [&] {
    // Asked from another thread: a thread that holds a mutex may not try it.
    const bool free = std::async(std::launch::async, [] {
                        // Only tries the lock and gives it up again as the task returns. If the
                        // join held it, the try fails and false is recorded, and nobody is
                        // blocked.
                        std::unique_lock lock(store::identity_store_lock(), std::try_to_lock);
                        return lock.owns_lock();
                      }).get();
    // The clock may be read from the runtime's threads, so the list has a mutex of its own,
    // separate from the store lock being tested.
    std::lock_guard guard(mutex);
    lock_free_at_read.push_back(free);
    return kNow;
  };

  ASSERT_EQ(join_with(joiner_, holder.ceremony_addr(), settings), kJoined);

  std::lock_guard guard(mutex);
  // Without any reading the count below would be 0 as well and prove nothing.
  ASSERT_FALSE(lock_free_at_read.empty());
  EXPECT_EQ(std::count(lock_free_at_read.begin(), lock_free_at_read.end(), false), 0);
}

// --- the retry against the previous step ----------------------------------------------

TEST_F(PairHost, ACodeOfThePreviousStepJoinsOnTheRetryAndSaysSoOnce) {
  // Both turns get the same table, so only the step decides: at `kStep` the code does not match,
  // at `kStep - 1` it does.
  const std::map<std::uint64_t, std::string> previous_only = {{kStep - 1, std::string(kCode)}};
  TurnHolder holder(runtime_, bind_endpoint(store::generate_signing_key(), {"vyr-core/pair/0"}),
                    {{Turn::Kind::Ceremony, previous_only}, {Turn::Kind::Ceremony, previous_only}});

  ::testing::internal::CaptureStderr();
  const PairJoinResult joined = join(holder.addr());
  const std::string errors = ::testing::internal::GetCapturedStderr();

  ASSERT_EQ(joined, kJoined);
  EXPECT_EQ(holder.steps(), (std::vector<std::uint64_t>{kStep, kStep - 1}));
  // The line end is part of the search, so the message has to close its line, and the count shows
  // that it is printed once and not for each ceremony.
  EXPECT_EQ(count_of(errors, std::string(kCodeRotatedLine) + "\n"), 1u);
  EXPECT_EQ(subnets().subnets.at(0).seed_hex, hex_lower(seed_of(0x50)));
  // Secrets stay out of the diagnostics.
  EXPECT_EQ(errors.find(kCode), std::string::npos);
  EXPECT_EQ(errors.find(hex_lower(seed_of(0x50))), std::string::npos);
}

TEST_F(PairHost, ACodeRefusedOnBothStepsIsAWrongCodeAndSavesNothing) {
  SeedHolder holder(runtime_, binder(), holder_script(std::string(kWrongCode)));

  EXPECT_EQ(join(holder.ceremony_addr()), std::unexpected(PairJoinError::wrong_code()));

  // The holder's code is wrong at every step, so there are exactly two ceremonies to look at: one
  // for the current step, then one for the step before.
  const CeremonyRecord first = *holder.wait_ceremony(0, kSoon);
  const CeremonyRecord second = *holder.wait_ceremony(1, kSoon);
  EXPECT_EQ(std::get<PairMessage::Hello>(first.received.at(0).kind).step, kStep);
  EXPECT_EQ(std::get<PairMessage::Hello>(second.received.at(0).kind).step, kStep - 1);
  EXPECT_FALSE(std::filesystem::exists(paths_.subnet));
  EXPECT_FALSE(std::filesystem::exists(paths_.roster));
  EXPECT_FALSE(std::filesystem::exists(paths_.peer_addrs));
}

// Whatever ends the retry, the user hears about the code, not about the retry.
TEST_F(PairHost, ARetryThatCannotRunItsCeremonyIsStillAWrongCode) {
  struct Case {
    const char* what;
    Turn second;
    bool refuse_second_connect;
  };
  // The first ceremony always fails on its code, since its turn lists none. The cases differ in
  // how the second one ends, and the result must be the same. In the first case the second connect
  // is refused, so its turn is never played.
  const Case cases[] = {
      {"the second connection cannot be made", {}, true},
      {"the second ceremony is busy", {Turn::Kind::Busy, {}}, false},
      {"the second ceremony exceeds its limit", {Turn::Kind::Silent, {}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TurnHolder holder(runtime_, bind_endpoint(store::generate_signing_key(), {"vyr-core/pair/0"}),
                      {{Turn::Kind::Ceremony, {}}, c.second});
    PairJoinSettings settings = this->settings();
    // Applies to both ceremonies: the first must finish within it, and the silent second one uses
    // it up.
    settings.ceremony_limit = 500ms;
    JoinerEndpoint::Faults faults;
    if (c.refuse_second_connect) faults.refuse_from = 1;

    EXPECT_EQ(join_with(joiner_with(faults), holder.addr(), settings),
              std::unexpected(PairJoinError::wrong_code()));
    EXPECT_FALSE(std::filesystem::exists(paths_.subnet));
  }
}

TEST_F(PairHost, AFirstCeremonyThatExceedsItsLimitIsNotRetried) {
  CeremonyScript script = holder_script();
  // The holder takes the joiner's key-exchange message and never answers, so the joiner has no
  // sign yet whether its code is right.
  script.replace[HolderPoint::Spake2] = HolderAction::silent();
  SeedHolder holder(runtime_, binder(), script);
  PairJoinSettings settings = this->settings();
  // A whole second, because the limit appears in the error text as "1s".
  settings.ceremony_limit = 1s;

  EXPECT_EQ(join_with(joiner_, holder.ceremony_addr(), settings),
            std::unexpected(PairJoinError::other("ceremony exceeded 1s")));

  // The abandoned ceremony ends at the holder; no second one ever starts.
  ASSERT_TRUE(holder.wait_ceremony(0, kSoon));
  // Ten times the 20 ms retry pause, so a second ceremony would have begun within this wait.
  EXPECT_FALSE(holder.wait_ceremony(1, 200ms));
}

TEST_F(PairHost, AnyOtherCeremonyFailureEndsTheJoinAtOnce) {
  struct Case {
    const char* what;
    Bytes abort;
    PairJoinError error;
  };
  // The second number is the seconds to wait. Only reason 2, the rate limit, passes it on; reason
  // 1 is sent with 30 as well and must drop it.
  const Case cases[] = {
      {"rate-limited", encode_abort(2, 30), PairJoinError::busy(30)},
      {"busy", encode_abort(1, 30), PairJoinError::busy(std::nullopt)},
      {"step rejected", encode_abort(3, 0), PairJoinError::clock_skew()},
      {"no such subnet", encode_abort(4, 0), PairJoinError::unknown_subnet("lab")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CeremonyScript script = holder_script();
    // The abort takes the place of the Announce, so it is the first thing the joiner hears after
    // its Hello.
    script.replace[HolderPoint::Announce] = HolderAction::send(c.abort);
    SeedHolder holder(runtime_, binder(), script);

    EXPECT_EQ(join(holder.ceremony_addr()), std::unexpected(c.error));
    ASSERT_TRUE(holder.wait_ceremony(0, kSoon));
    EXPECT_FALSE(holder.wait_ceremony(1, 100ms));
  }
}

// --- finding the seed holder -------------------------------------------------------------

TEST_F(PairHost, AGivenAddressThatCannotBeReachedIsTriedOnceWithoutAMeet) {
  // The id of a freshly made key, with no transport address: no endpoint has it, so the connect
  // has to fail.
  const net::EndpointAddr nobody =
      net::EndpointAddr::id_only(store::generate_signing_key().verifying_key());
  // Without faults the wrapper changes nothing and only counts the connects.
  auto counting = std::make_shared<JoinerEndpoint>(joiner_, JoinerEndpoint::Faults{});

  const PairJoinResult joined = join_with(counting, nobody, settings());

  ASSERT_FALSE(joined);
  EXPECT_EQ(joined.error().kind, PairJoinError::Kind::NoSeedHolder);
  // The detail names the connect directly. A join that had gone on to the meet would say
  // "rendezvous meet" here, as in the next test.
  EXPECT_TRUE(joined.error().display().starts_with("no seed-holder found: connect failed: "))
      << joined.error().display();
  EXPECT_EQ(counting->attempts(), 1u);
}

TEST_F(PairHost, AMeetNobodyAnswersGivesUpAfterTheBoundWithTheLastMeetError) {
  const auto start = std::chrono::steady_clock::now();
  const PairJoinResult joined = join(std::nullopt);

  ASSERT_FALSE(joined);
  EXPECT_EQ(joined.error().kind, PairJoinError::Kind::NoSeedHolder);
  EXPECT_TRUE(joined.error().display().starts_with("no seed-holder found: rendezvous meet"))
      << joined.error().display();
  // Checks that the join kept trying for the full 300 ms and did not stop at the first failed
  // meet.
  EXPECT_GE(std::chrono::steady_clock::now() - start, settings().meet_give_up);
}

// --- what the saving step writes -----------------------------------------------------------

TEST_F(PairHost, ASeedHolderReachedWithoutTransportAddressIsNeitherRecordedNorAdded) {
  SeedHolder holder(runtime_, binder(), holder_script());
  const std::string holder_key = net::endpoint_id_hex(holder.ceremony_endpoint()->id());

  // The wrapper hides the address on the finished connection only; the connect itself uses the
  // real one, so the ceremony runs as usual.
  ASSERT_EQ(join_with(joiner_with({.addrless = true}), holder.ceremony_addr(), settings()),
            kJoined);

  EXPECT_FALSE(std::filesystem::exists(paths_.peer_addrs));
  store::RosterStore saved = roster();
  EXPECT_EQ(saved.find("lab", holder_key), nullptr);
  // The join still counts as complete: this machine is registered even though the holder is not.
  EXPECT_NE(saved.find("lab", own_key()), nullptr);
}

TEST_F(PairHost, AKnownSeedHolderOnlyGetsItsAddressReplaced) {
  SeedHolder holder(runtime_, binder(), holder_script());
  const std::string holder_key = net::endpoint_id_hex(holder.ceremony_endpoint()->id());
  store::RosterStore before;
  // Each field differs from what a join would write for a new holder, so an overwritten field
  // would show.
  before.members.push_back(
      {holder_key, "lab", "holder", "m-h", Json{{"old", true}}, "1600000000", 12});
  ASSERT_TRUE(before.save_to(paths_.roster));

  ASSERT_EQ(join(holder.ceremony_addr()), kJoined);

  store::RosterStore saved = roster();
  const store::RosterEntry* entry = saved.find("lab", holder_key);
  ASSERT_NE(entry, nullptr);
  store::RosterEntry expected = before.members[0];
  // The address is the one change expected. Label, machine id, the last-seen time 1600000000 and
  // lease epoch 12 stay, where a new entry would have the clock's time and epoch 0.
  expected.address = net::endpoint_addr_to_json(holder.ceremony_addr());
  EXPECT_EQ(*entry, expected);
}

TEST_F(PairHost, ThisMachineIsRegisteredInEverySubnetItHoldsAlike) {
  // Two subnets are on disk before the join and there is no roster yet, so the entries for "home"
  // and "work" can only come from this join.
  store::SubnetStore held;
  ASSERT_TRUE(held.create("home", seed_of(0x10), 1));
  ASSERT_TRUE(held.create("work", seed_of(0x20), 2));
  ASSERT_TRUE(held.save_to(paths_.subnet));
  SeedHolder holder(runtime_, binder(), holder_script());

  ASSERT_EQ(join(holder.ceremony_addr()), kJoined);

  store::RosterStore saved = roster();
  for (const char* subnet : {"home", "work", "lab"}) {
    SCOPED_TRACE(subnet);
    const store::RosterEntry* self = saved.find(subnet, own_key());
    ASSERT_NE(self, nullptr);
    EXPECT_EQ(*self, (store::RosterEntry{own_key(), subnet, "desk-2", "mid-2", std::nullopt,
                                         "1700000025", 9}));
  }
  EXPECT_EQ(subnets().subnets.size(), 3u);
}

TEST_F(PairHost, AHeldSubnetKeepsItsSeedWhenJoinedAgain) {
  store::SubnetStore held;
  // Same name as the subnet being joined, but with seed 0x10 and epoch 1, while the holder hands
  // out seed 0xa0 and epoch 7. The join reports success and the stored pair stays.
  ASSERT_TRUE(held.create("lab", seed_of(0x10), 1));
  ASSERT_TRUE(held.save_to(paths_.subnet));
  SeedHolder holder(runtime_, binder(), holder_script());

  ASSERT_EQ(join(holder.ceremony_addr()), kJoined);

  EXPECT_EQ(subnets().subnets, held.subnets);
}

TEST_F(PairHost, APeerAddressThatCannotBeWrittenLeavesOneLineAndTheJoinGoesOn) {
  std::filesystem::create_directories(paths_.peer_addrs);  // a folder where the file goes
  SeedHolder holder(runtime_, binder(), holder_script());
  const std::string holder_key = net::endpoint_id_hex(holder.ceremony_endpoint()->id());

  ::testing::internal::CaptureStderr();
  const PairJoinResult joined = join(holder.ceremony_addr());
  const std::string errors = ::testing::internal::GetCapturedStderr();

  EXPECT_EQ(joined, kJoined);
  // The key in the line tells which peer's address was not saved. The subnet is stored all the
  // same, as the check below shows.
  EXPECT_EQ(count_of(errors, "PEER_ADDR_SEED_FAIL:" + holder_key + ": "), 1u) << errors;
  EXPECT_EQ(subnets().subnets.size(), 1u);
  EXPECT_EQ(errors.find(hex_lower(seed_of(0xa0))), std::string::npos);
  EXPECT_EQ(errors.find(kCode), std::string::npos);
}

TEST_F(PairHost, ADamagedSubnetFileSurvivesTheJoinAsItsUnreadableCopy) {
  // Cut off in the middle of a value, as an interrupted write would leave it, so it cannot be
  // parsed.
  const std::string damaged = "{\"subnets\": [ {\"name\": \"home\", \"seed_hex\": ";
  write_file(paths_.subnet, damaged);
  SeedHolder holder(runtime_, binder(), holder_script());

  ASSERT_EQ(join(holder.ceremony_addr()), kJoined);

  std::filesystem::path aside = paths_.subnet;
  // `+=` appends to the file name itself and adds no separator, which gives
  // "subnet.json.unreadable" next to the original.
  aside += ".unreadable";
  EXPECT_EQ(read_file(aside), damaged);
  // The join starts from an empty store, so "home" is now found only in the copy set aside.
  ASSERT_EQ(subnets().subnets.size(), 1u);
  EXPECT_EQ(subnets().subnets[0].name, "lab");
}

TEST_F(PairHost, TwoJoinsIntoDifferentSubnetsAtOnceKeepBothSubnetsAndRosters) {
  SeedHolder first(runtime_, binder(), holder_script());
  SeedHolder second(runtime_, binder(), holder_script());
  // Both joins reach their ceremony before either goes on: the pinned clock, read as each
  // ceremony starts, waits for the other.
  std::mutex mutex;
  std::condition_variable both;
  std::size_t started = 0;
  PairJoinSettings settings = this->settings();
  settings.clock = [&] {
    std::unique_lock lock(mutex);
    ++started;
    both.notify_all();
    // Waiting releases the mutex, so the other join can enter and raise the count. `started` never
    // goes down, so once both have arrived every later reading passes at once. The time bound
    // keeps the test from hanging if one join never gets here.
    both.wait_for(lock, kSoon, [&] { return started >= 2; });
    return kNow;
  };

  PairJoinResult a, b;
  std::thread other([&] { a = join_with(joiner_, first.ceremony_addr(), settings, "north"); });
  b = join_with(joiner_, second.ceremony_addr(), settings, "south");
  // `a` is written by the other thread, so it may be read only after this join.
  other.join();

  EXPECT_EQ(a, "joined subnet 'north'");
  EXPECT_EQ(b, "joined subnet 'south'");
  store::SubnetStore saved = subnets();
  // Both joins change the same files. If one saved over a state it had read before the other
  // wrote, a subnet or its roster entries would be lost here.
  ASSERT_EQ(saved.subnets.size(), 2u);
  EXPECT_TRUE(saved.contains("north"));
  EXPECT_TRUE(saved.contains("south"));
  store::RosterStore members = roster();
  for (const char* subnet : {"north", "south"}) {
    SCOPED_TRACE(subnet);
    EXPECT_NE(members.find(subnet, own_key()), nullptr);
    EXPECT_NE(members.find(subnet, std::string(64, 'a')), nullptr);
    EXPECT_TRUE(members.is_tombstoned(subnet, std::string(64, 'c')));
  }
}

}  // namespace
}  // namespace testing
}  // namespace vyr::pairing
