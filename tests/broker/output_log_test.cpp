// The output log's rules on real connections, with the clock handed in, so the 5-second
// stall rule is shown without waiting 5 seconds.
#include "broker/output_log.h"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "broker/broker_fixture.h"
#include "broker/pump.h"
#include "platform/local_socket.h"

namespace vyr::broker::testing {
namespace {

using Clock = std::chrono::steady_clock;

// One connection: the broker's end as a `ConnSink`, the client's end as a test client
// that reads nothing until asked.
struct Pair {
  ConnRef sink;
  platform::LocalStream peer;
};

// Hands out connected socket pairs made on the calling thread alone. The listener lives as long as
// this object, so a test can call make as often as it needs connections.
class Connections {
 public:
  Connections() : name_(unique_name("log")) {
    auto listener = platform::LocalListener::bind(name_);
    if (!listener) throw std::runtime_error(listener.error().text());
    listener_.emplace(std::move(*listener));
  }
  Pair make() {
    // Connecting comes first because accept would otherwise wait for a client that this same
    // thread has yet to start. The connection waits in the listener's queue, and as make leaves
    // none behind, accept returns the one just made.
    auto peer = platform::LocalStream::connect(name_);
    auto accepted = listener_->accept();
    if (!peer || !accepted) throw std::runtime_error("socket pair");
    auto [receive, send] = std::move(*accepted).split();
    // The tests never read on the broker's end, yet the receive half is held here so that it isn't
    // destroyed while its sink is still in use.
    kept_.push_back(std::move(receive));
    return Pair{std::make_shared<ConnSink>(std::move(send)), std::move(*peer)};
  }

 private:
  std::string name_;
  std::optional<platform::LocalListener> listener_;
  std::vector<platform::RecvHalf> kept_;
};

Frame chunk_frame(std::uint64_t sid, std::uint64_t seq, const std::string& text) {
  return output_frame(sid, seq, std::as_bytes(std::span(text)));
}

// A wrapper that lets a case tell "no controller" (no Label) from "a controller without a label"
// (a Label whose by is empty).
struct Label {
  std::optional<std::string> by;
};

TEST(OutputLogAttach, OutcomesFollowIntentAndLabels) {
  Connections conns;
  using Intent = proto::AttachIntent;
  struct Case {
    const char* name;
    std::optional<Label> controller;  // none: no controller installed
    std::size_t viewers;
    Intent intent;
    std::optional<std::string> by;
    std::string role;
    std::optional<std::string> busy_by;
    // Empty also fits an unlabelled controller, so in the "both unlabelled" row it is the role and
    // the flag below that show the newcomer took over.
    std::optional<std::string> controller_after;  // label of the controller afterwards
    bool same_controller_after;                   // the old connection still controls
  };
  // The cap rows sit on either side of the limit: with 31 viewers the newcomer becomes the 32nd
  // and is admitted, with 32 it is refused. The row with 40 shows that an unlabelled control
  // request turned viewer isn't held to that cap.
  std::vector<Case> cases{
      {"viewer under the cap",
       Label{"a"},
       31,
       Intent::Viewer,
       std::nullopt,
       "viewer",
       {},
       "a",
       true},
      {"viewer at the cap", Label{"a"}, 32, Intent::Viewer, std::nullopt, "busy_controlled",
       "viewer cap reached", "a", true},
      {"control, no controller",
       std::nullopt,
       0,
       Intent::Control,
       "x",
       "controller",
       {},
       "x",
       false},
      {"take, no controller", std::nullopt, 0, Intent::Take, "x", "controller", {}, "x", false},
      {"control, same label", Label{"a"}, 0, Intent::Control, "a", "controller", {}, "a", false},
      {"control, both unlabelled",
       Label{},
       0,
       Intent::Control,
       std::nullopt,
       "controller",
       {},
       std::nullopt,
       false},
      {"unlabelled control vs labelled",
       Label{"a"},
       40,
       Intent::Control,
       std::nullopt,
       "viewer",
       {},
       "a",
       true},
      {"unlabelled take vs labelled",
       Label{"a"},
       0,
       Intent::Take,
       std::nullopt,
       "viewer",
       {},
       "a",
       true},
      {"labelled control vs unlabelled",
       Label{},
       0,
       Intent::Control,
       "x",
       "controller",
       {},
       "x",
       false},
      {"take, labels differ", Label{"a"}, 0, Intent::Take, "x", "took_control", {}, "x", false},
      {"control, labels differ", Label{"a"}, 0, Intent::Control, "x", "busy_controlled", "a", "a",
       true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    auto log = make_output_log(7, 16, "", 24, 80);
    auto held = log->lock();
    ASSERT_TRUE(held);
    OutputLog& l = **held;
    Pair owner = conns.make();
    if (k.controller) l.set_controller(owner.sink, k.controller->by, 0);
    Pair watcher = conns.make();
    // One sink is added again and again: the cap counts additions, not distinct connections, so no
    // case needs dozens of sockets.
    for (std::size_t i = 0; i < k.viewers; ++i) l.add_viewer(watcher.sink, 0);
    Pair newcomer = conns.make();
    auto outcome = l.attach(newcomer.sink, 0, k.intent, k.by);
    // The outcome is checked in its encoded form, which pins the role and by fields a client would
    // read.
    Json written = Json::parse(proto::encode_payload(proto::SubscribedReply{7, outcome}).dump());
    EXPECT_EQ(written["role"], k.role);
    if (k.busy_by) {
      EXPECT_EQ(written["by"], *k.busy_by);
    } else {
      EXPECT_FALSE(written.contains("by"));
    }
    EXPECT_EQ(l.controller_by(), k.controller_after);
    // Labels alone can't show a handover between equal labels, as in "control, same label", so the
    // connection itself is compared.
    EXPECT_EQ(l.is_controller(*owner.sink), k.controller && k.same_controller_after);
  }
}

TEST(OutputLogAppend, AFullControllerQueueCostsChunksThenControlAfterFiveSeconds) {
  Connections conns;
  auto log = make_output_log(3, 8, "", 24, 80);
  auto held = log->lock();
  ASSERT_TRUE(held);
  OutputLog& l = **held;
  Pair ctl = conns.make();  // its peer never reads: the pump blocks, the queue fills
  l.set_controller(ctl.sink, "a", 0);
  // Every append in the loop is given this same instant, so the time of the first refusal is
  // exactly t0 however long the loop really runs.
  const auto t0 = Clock::now();
  std::uint64_t seq = 0;
  // More than the socket buffer and the queue's 4096 places together hold: the last of
  // these are refused, yet inside the 5 s each refusal only costs its chunk.
  for (int i = 0; i < 4096 + 4000; ++i) {
    AppendOutcome out = l.append(chunk_frame(3, seq, std::string(512, 'x')), t0);
    ASSERT_FALSE(out.stalled) << i;
    ++seq;
  }
  EXPECT_EQ(l.controller_by(), std::optional<std::string>("a"));
  // The limit is inclusive: 4999 ms after the first refusal the controller is kept, and at 5000 ms
  // the append reports a stall. The report alone removes nobody; that takes
  // clear_stalled_controller.
  AppendOutcome late = l.append(chunk_frame(3, seq++, "x"), t0 + std::chrono::milliseconds(4999));
  EXPECT_FALSE(late.stalled);
  AppendOutcome stalled = l.append(chunk_frame(3, seq++, "x"), t0 + std::chrono::seconds(5));
  ASSERT_TRUE(stalled.stalled);
  // A controller installed between the report and its handling is not the stalled one.
  Pair fresh = conns.make();
  l.set_controller(fresh.sink, "b", seq);
  // The report carries the generation of ctl's installation. Installing fresh has moved the
  // generation on, so this late call must leave "b" in place.
  l.clear_stalled_controller(stalled.generation);
  EXPECT_EQ(l.controller_by(), std::optional<std::string>("b"));
  // The stalled installation itself is cleared.
  l.clear_controller();
  l.set_controller(ctl.sink, "c", seq);
  // Two installations followed the reported one, "b" and then "c", hence plus 2. Clearing the
  // controller doesn't advance the number.
  std::uint64_t current = stalled.generation + 2;
  l.clear_stalled_controller(current);
  EXPECT_FALSE(l.has_controller());
  // Nothing ever read from this peer, so shutting it down releases a pump still blocked on writing
  // to it.
  ctl.peer.shutdown();
}

// Reads one frame: a 4-byte big-endian length, then that many bytes of JSON. Header bytes 00 00 01
// 02 give a body of 258 bytes. A stream that ends early yields a JSON null.
Json read_frame(platform::LocalStream& peer) {
  unsigned char header[4];
  if (!peer.read_exact(std::as_writable_bytes(std::span(header)))) return nullptr;
  std::uint32_t n = (std::uint32_t{header[0]} << 24) | (std::uint32_t{header[1]} << 16) |
                    (std::uint32_t{header[2]} << 8) | header[3];
  std::string body(n, '\0');
  if (!peer.read_exact(std::as_writable_bytes(std::span(body)))) return nullptr;
  return Json::parse(body);
}

TEST(OutputLogAppend, AFullRingDropsItsOldestChunk) {
  auto log = make_output_log(1, 4096, "", 24, 80);
  Connections conns;
  Pair c = conns.make();
  {
    // The lock is held only for this block, so this thread doesn't keep the log locked while it
    // blocks in read_frame.
    auto held = log->lock();
    ASSERT_TRUE(held);
    // 4097 chunks go into a ring of 4096, so only seq 0 is dropped. Each chunk's text is its own
    // seq, which lets the reads below match number and data.
    for (std::uint64_t s = 0; s < 4097; ++s) {
      (*held)->append(chunk_frame(1, s, std::to_string(s)), Clock::now());
    }
    (*held)->set_controller(c.sink, std::nullopt, 0);
  }
  Json first = read_frame(c.peer);
  EXPECT_EQ(first["payload"]["seq"], 1);
  EXPECT_EQ(TestClient::decode_b64(first["payload"]["data_b64"]), "1");
  Json second = read_frame(c.peer);
  EXPECT_EQ(second["payload"]["seq"], 2);
  c.peer.shutdown();
}

TEST(ResumeSeq, MovesOnlyForwardAndOnlyInStep) {
  struct Case {
    const char* op;
    std::uint64_t start;
    std::uint64_t seq;
    std::uint64_t after;
  };
  // With "max" the result is the larger of start and seq + 1: 5 and 9 give 10, 10 and 3 stay at
  // 10. With "from" only seq equal to start moves it: 4 and 4 give 5, while 3 or 6 leave 4.
  std::vector<Case> cases{
      {"max", 0, 0, 1},  {"max", 5, 9, 10}, {"max", 10, 9, 10}, {"max", 10, 3, 10},
      {"from", 4, 4, 5}, {"from", 4, 3, 4}, {"from", 4, 6, 4},  {"from", 0, 0, 1},
  };
  for (const Case& k : cases) {
    std::atomic<std::uint64_t> resume{k.start};
    if (std::string(k.op) == "max") {
      advance_resume_seq_max(resume, k.seq);
    } else {
      advance_resume_seq_from(resume, k.seq);
    }
    EXPECT_EQ(resume.load(), k.after) << k.op << " " << k.start << " " << k.seq;
  }
}

}  // namespace
}  // namespace vyr::broker::testing
