// How a client connection ends, through a real socket: what is still queued for a client
// that stops sending reaches it, and a request that fails for want of resources is
// answered while the connection goes on.
#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "base/thread.h"
#include "broker/broker_fixture.h"

namespace vyr::broker::testing {
namespace {

using ConnectionEnd = BrokerFixture;

// Every envelope up to the end of the stream.
std::vector<Json> read_to_end(TestClient& c) {
  std::vector<Json> seen;
  for (;;) {
    auto got = c.next();
    if (!got) throw std::runtime_error("the stream did not end");
    if ((*got)["kind"] == "<eof>") return seen;
    seen.push_back(std::move(*got));
  }
}

TEST_F(ConnectionEnd, AClientThatStopsSendingStillReceivesEverythingQueuedForIt) {
  auto owner = client();
  // Far more output than a socket holds, so the backlog is still being written when the
  // connection's reading side ends. The owner, as controller, may lose chunks of the flood
  // while its queue is full (in tiny chunks it can outgrow the queue), so it waits for a
  // mark the seat repeats until one has come through.
  std::uint64_t sid = spawn(
      *owner, "sh",
      Json::array(
          {"-c", "seq 1 200000; echo END-OF-OUTPUT; while :; do sleep 0.2; echo READY; done"}));
  owner->wait_output("READY");
  struct Case {
    const char* how;
    std::function<void(TestClient&)> stop_sending;
  };
  const std::vector<Case> cases{
      {"a malformed frame", [](TestClient& c) { c.send_raw(frame_of("{not json")); }},
      {"a half-close", [](TestClient& c) { c.finish(); }},
  };
  for (const Case& k : cases) {
    auto viewer = client();
    viewer->send("subscribe", Json{{"session_id", sid}, {"from_seq", 0}, {"intent", "viewer"}});
    k.stop_sending(*viewer);
    std::vector<Json> seen = read_to_end(*viewer);
    ASSERT_FALSE(seen.empty()) << k.how;
    // The reply has no fixed place among the backlog's frames; it must be there once.
    EXPECT_EQ(std::count_if(seen.begin(), seen.end(),
                            [](const Json& e) { return e["kind"] == "subscribed"; }),
              1)
        << k.how;
    const auto& seqs = viewer->output_seqs();
    ASSERT_FALSE(seqs.empty()) << k.how;
    // The whole ring, from its oldest chunk on, without a gap, to the end of the output.
    for (std::size_t i = 0; i < seqs.size(); ++i) ASSERT_EQ(seqs[i], seqs[0] + i) << k.how;
    EXPECT_NE(viewer->output_text().find("200000\r\nEND-OF-OUTPUT"), std::string::npos) << k.how;
  }
  owner->send("kill", Json{{"session_id", sid}});
  owner->wait_for("exit");
}

// Makes the thread starts of one name fail while it lives, as when the system has no
// threads left to give.
class RefusedThreads {
 public:
  explicit RefusedThreads(std::string name) {
    refuse_thread_starts_for_testing(
        [name = std::move(name)](std::string_view started) { return started == name; });
  }
  ~RefusedThreads() { refuse_thread_starts_for_testing({}); }
  RefusedThreads(const RefusedThreads&) = delete;
  RefusedThreads& operator=(const RefusedThreads&) = delete;
};

TEST_F(ConnectionEnd, ASpawnShortOfThreadsIsAnsweredAndTheConnectionGoesOn) {
  auto c = client();
  std::uint64_t held = spawn(*c);
  c->send("subscribe",
          Json{{"session_id", held}, {"from_seq", 0}, {"intent", "control"}, {"by", "cee"}});
  EXPECT_EQ(c->wait_for("subscribed")["payload"]["role"], "controller");
  struct Case {
    const char* thread;
    std::optional<std::string> translator;
    std::optional<std::string> error_prefix;  // none: the seat is spawned all the same
  };
  const std::vector<Case> cases{
      {"vyr-input", std::nullopt, "input writer failed: "},
      // Readers share read loops, one running since `held` was spawned: a spawn never waits
      // for a reader thread of its own.
      {"vyr-pty-reader", std::nullopt, std::nullopt},
      // Seats share one exit watcher, running since `held` was spawned: a spawn never waits
      // for a watcher thread of its own.
      {"vyr-exit-watch", std::nullopt, std::nullopt},
      // A seat whose translator cannot run is spawned without translation.
      {"vyr-translator-out", VYR_TEST_TRANSLATOR_TYPIST, std::nullopt},
      {"vyr-inject", VYR_TEST_TRANSLATOR_TYPIST, std::nullopt},
  };
  std::vector<std::uint64_t> running{held};
  for (const Case& k : cases) {
    Json req{{"program", "sh"}, {"args", Json::array()}, {"rows", 24}, {"cols", 80}};
    if (k.translator) req["translation_binary"] = *k.translator;
    {
      RefusedThreads refused(k.thread);
      c->send("spawn", req);
      if (k.error_prefix) {
        std::string message = c->wait_for("error")["payload"]["message"];
        EXPECT_TRUE(message.starts_with(*k.error_prefix)) << k.thread << ": " << message;
      } else {
        running.push_back(c->wait_for("spawned")["payload"]["session_id"].get<std::uint64_t>());
      }
    }
    // The connection goes on, and only whole seats are in the table.
    std::vector<std::uint64_t> listed;
    for (const Json& s : sessions(*c)) listed.push_back(s["session_id"].get<std::uint64_t>());
    std::sort(listed.begin(), listed.end());
    EXPECT_EQ(listed, running) << k.thread;
  }
  // A seat spawned without its translator takes input straight.
  type(*c, running.back(), "echo straight$((40+2))\n");
  c->wait_output("straight42");

  // When the connection ends, its clean-up still runs: its controller slot comes free.
  c->close();
  auto d = client();
  auto controller_of_held = [&] {
    for (const Json& s : sessions(*d)) {
      if (s["session_id"] == held) return s["controller_by"];
    }
    return Json("gone");
  };
  auto deadline = std::chrono::steady_clock::now() + kWait;
  while (controller_of_held() == "cee") ASSERT_LT(std::chrono::steady_clock::now(), deadline);
  EXPECT_TRUE(controller_of_held().is_null());
  d->send("subscribe",
          Json{{"session_id", held}, {"from_seq", 0}, {"intent", "control"}, {"by", "dee"}});
  EXPECT_EQ(d->wait_for("subscribed")["payload"]["role"], "controller");
  for (std::uint64_t sid : running) d->send("kill", Json{{"session_id", sid}});
}

TEST_F(ConnectionEnd, ASeatEndsAndIsAnnouncedEvenWithoutAThreadForItsEnd) {
  auto c = client();
  std::uint64_t sid = spawn(*c);
  {
    RefusedThreads refused("vyr-seat-end");
    c->send("kill", Json{{"session_id", sid}});
    EXPECT_EQ(c->wait_for("exit")["payload"]["session_id"], sid);
  }
  // Out of the table before the announcement went out.
  for (const Json& s : sessions(*c)) EXPECT_NE(s["session_id"], sid);
}

}  // namespace
}  // namespace vyr::broker::testing
