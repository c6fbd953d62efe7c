// Several clients on one seat: viewers, control handover, eviction, the seat's info file.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "broker/broker_fixture.h"

namespace vyr::broker::testing {
namespace {

using Subscribe = BrokerFixture;

Json subscribe_req(std::uint64_t sid, const std::string& intent, std::optional<std::string> by = {},
                   std::uint64_t from_seq = 0) {
  Json req{{"session_id", sid}, {"from_seq", from_seq}, {"intent", intent}};
  if (by) req["by"] = *by;
  return req;
}

// Subscribes and returns the "subscribed" payload.
Json attach(TestClient& c, std::uint64_t sid, const std::string& intent,
            std::optional<std::string> by = {}, std::uint64_t from_seq = 0) {
  c.send("subscribe", subscribe_req(sid, intent, std::move(by), from_seq));
  return c.wait_for("subscribed")["payload"];
}

void expect_gapless(const std::vector<std::uint64_t>& seqs, std::uint64_t first) {
  for (std::size_t i = 0; i < seqs.size(); ++i) ASSERT_EQ(seqs[i], first + i) << "at " << i;
}

TEST_F(Subscribe, AViewerReplaysTheRingInOrderThenFollowsLive) {
  auto owner = client();
  std::uint64_t sid = spawn(*owner);
  type(*owner, sid, "echo one$((1))\n");
  owner->wait_output("one1");

  auto viewer = client();
  viewer->send("subscribe", subscribe_req(sid, "viewer"));
  // The first event of a new viewer is the seat's size; the reply may come anywhere.
  std::vector<Json> events;
  Json first;
  do {
    first = *viewer->next();
  } while (first["kind"] == "subscribed");
  EXPECT_EQ(first["kind"], "size");
  EXPECT_EQ(first["payload"], (Json{{"session_id", sid}, {"rows", 24}, {"cols", 80}}));
  viewer->wait_output("one1");
  type(*owner, sid, "echo two$((2))\n");
  viewer->wait_output("two2");
  expect_gapless(viewer->output_seqs(), 0);
  EXPECT_NE(viewer->output_text().find("one1"), std::string::npos);
}

TEST_F(Subscribe, ControlHandoverFollowsTheLabels) {
  auto spawner = client();
  std::uint64_t sid = spawn(*spawner);
  auto b = client();
  auto c = client();
  auto d = client();
  auto e = client();
  struct Step {
    TestClient* who;
    const char* intent;
    std::optional<std::string> by;
    Json outcome;  // the reply's fields besides session_id
    std::optional<std::string> controller_after;
  };
  std::vector<Step> steps{
      // A labelled request replaces the unlabelled spawner without telling it.
      {b.get(), "control", "bee", Json{{"role", "controller"}}, "bee"},
      // Same label again: a fresh installation, nobody displaced.
      {b.get(), "control", "bee", Json{{"role", "controller"}}, "bee"},
      {c.get(), "take", "sea", Json{{"role", "took_control"}}, "sea"},
      {d.get(), "control", "dee", Json{{"role", "busy_controlled"}, {"by", "sea"}}, "sea"},
      // Unlabelled control against a labelled controller becomes a viewer.
      {e.get(), "control", std::nullopt, Json{{"role", "viewer"}}, "sea"},
      {e.get(), "take", std::nullopt, Json{{"role", "viewer"}}, "sea"},
      {d.get(), "viewer", std::nullopt, Json{{"role", "viewer"}}, "sea"},
  };
  for (const Step& s : steps) {
    // From past the ring's end: a controller still replaying its backlog when it is
    // displaced ends without the notice, and this test is about the notice.
    Json got = attach(*s.who, sid, s.intent, s.by, 1'000'000);
    Json want = s.outcome;
    want["session_id"] = sid;
    EXPECT_EQ(got, want) << s.intent << " " << s.by.value_or("-");
    Json list = sessions(*spawner);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0]["controller_by"], *s.controller_after);
  }
  Json displaced = b->wait_for("displaced");
  EXPECT_EQ(displaced["payload"], (Json{{"session_id", sid}, {"by", "sea"}}));
  // Only the take displaced anyone.
  for (TestClient* other : {spawner.get(), c.get(), d.get(), e.get()}) {
    std::vector<Json> seen;
    other->send("sessions");
    other->wait_for("sessions-reply", &seen);
    for (const Json& ev : seen) EXPECT_NE(ev["kind"], "displaced");
  }
}

TEST_F(Subscribe, OnlyTheControllerResizesAndViewersAreTold) {
  auto owner = client();
  std::uint64_t sid = spawn(*owner);
  auto viewer = client();
  attach(*viewer, sid, "viewer");
  viewer->wait_for("size");
  viewer->send("resize", Json{{"session_id", sid}, {"rows", 10}, {"cols", 20}});
  EXPECT_EQ(viewer->wait_for("error")["payload"]["message"],
            "resize is controller-exclusive: only the interactive controller may resize");
  owner->send("resize", Json{{"session_id", sid}, {"rows", 30}, {"cols", 90}});
  EXPECT_EQ(viewer->wait_for("size")["payload"],
            (Json{{"session_id", sid}, {"rows", 30}, {"cols", 90}}));
  std::vector<Json> seen;
  owner->send("sessions");
  owner->wait_for("sessions-reply", &seen);
  for (const Json& ev : seen) EXPECT_NE(ev["kind"], "size");
  // A new viewer starts from the new size.
  auto late = client();
  attach(*late, sid, "viewer");
  EXPECT_EQ(late->wait_for("size")["payload"]["rows"], 30);
}

// How many viewers the broker's log of seat `sid` holds.
std::size_t viewers_of(BrokerServer& broker, std::uint64_t sid) {
  SharedLog log;
  {
    auto table = broker.sessions().lock();
    if (!table) return 0;
    auto it = (*table)->find(sid);
    if (it == (*table)->end()) return 0;
    log = it->second.log;
  }
  auto held = log->lock();
  return held ? (*held)->viewer_count() : 0;
}

TEST_F(Subscribe, AViewerThatStopsReadingIsEvictedAndToldLast) {
  auto owner = client();
  std::uint64_t sid = spawn(*owner);
  auto slow = client();
  attach(*slow, sid, "viewer");
  slow->wait_for("size");
  ASSERT_EQ(viewers_of(*broker_, sid), 1u);
  slow->pause_reading();
  type(*owner, sid, "yes 0123456789abcdefghijklmnopqrstuvwxyz | head -c 30000000; echo DONE\n");
  // The viewer resumes as soon as the broker has evicted it, however fast the owner reads
  // (it reads on meanwhile): the only thing left to race the 5 s after which a client not
  // reading is dropped is the seat's own flood of 256 chunks past the viewer's full socket.
  while (viewers_of(*broker_, sid) != 0) ASSERT_TRUE(owner->next());
  slow->resume_reading();
  std::vector<Json> before;
  Json evicted = slow->wait_for("viewer_evicted", &before);
  EXPECT_EQ(evicted["payload"], (Json{{"session_id", sid}}));
  // Everything queued before the eviction arrived first, in order and without holes.
  ASSERT_FALSE(slow->output_seqs().empty());
  expect_gapless(slow->output_seqs(), slow->output_seqs().front());
  // Nothing follows the notice, though the seat keeps writing.
  owner->wait_output("DONE");
  EXPECT_TRUE(slow->nothing_within(std::chrono::milliseconds(200)));
}

TEST_F(Subscribe, TheViewerCapAdmitsThirtyTwo) {
  auto owner = client();
  std::uint64_t sid = spawn(*owner);
  auto labelled = client();
  attach(*labelled, sid, "control", "boss");
  auto many = client();
  for (int i = 0; i < 32; ++i) {
    EXPECT_EQ(attach(*many, sid, "viewer")["role"], "viewer") << i;
  }
  Json refused = attach(*many, sid, "viewer");
  EXPECT_EQ(refused,
            (Json{{"session_id", sid}, {"role", "busy_controlled"}, {"by", "viewer cap reached"}}));
  // An unlabelled control request is not held to the cap.
  EXPECT_EQ(attach(*many, sid, "control")["role"], "viewer");
}

TEST_F(Subscribe, KillTellsTheControllerAndEveryViewer) {
  auto owner = client();
  std::uint64_t sid = spawn(*owner);
  std::vector<std::unique_ptr<TestClient>> viewers;
  for (int i = 0; i < 3; ++i) {
    viewers.push_back(client());
    attach(*viewers.back(), sid, "viewer");
  }
  owner->send("kill", Json{{"session_id", sid}});
  Json want{{"session_id", sid}, {"code", 1}};
  EXPECT_EQ(owner->wait_for("exit")["payload"], want);
  for (auto& v : viewers) EXPECT_EQ(v->wait_for("exit")["payload"], want);
}

TEST_F(Subscribe, TheSeatOutlivesItsControllerAndTakesANewOne) {
  std::uint64_t sid;
  {
    auto owner = client();
    sid = spawn(*owner);
  }
  auto next = client();
  EXPECT_EQ(attach(*next, sid, "control")["role"], "controller");
  type(*next, sid, "echo back$((5*5))\n");
  next->wait_output("back25");
}

TEST_F(Subscribe, AnUnsubscribedViewerIsNotEvicted) {
  auto owner = client();
  std::uint64_t sid = spawn(*owner);
  auto viewer = client();
  attach(*viewer, sid, "viewer");
  viewer->wait_for("size");
  viewer->send("unsubscribe", Json{{"session_id", sid}});
  type(*owner, sid, "echo after$((3*3))\n");
  owner->wait_output("after9");
  // The viewer's next reply comes with no eviction notice before it.
  std::vector<Json> seen;
  viewer->send("sessions");
  viewer->wait_for("sessions-reply", &seen);
  for (const Json& ev : seen) EXPECT_NE(ev["kind"], "viewer_evicted");
}

TEST_F(Subscribe, ReplayStartsAtTheOldestChunkTheRingKept) {
  // A broker whose ring keeps only 8 chunks.
  broker_->stop_accepting();
  server_.join();
  auto bound =
      BrokerServer::bind_with_capacity(name_ + "-small", dir_ / "effects2.log", nullptr, 8);
  ASSERT_TRUE(bound) << bound.error().text();
  auto small = *bound;
  std::thread serve([small] { (void)BrokerServer::serve(small); });
  {
    TestClient owner(name_ + "-small");
    std::uint64_t sid = spawn(owner);
    // The closing sleep keeps the prompt back, so the ring holds still while it is read.
    type(owner, sid,
         "for i in 1 2 3 4 5 6 7 8 9 10 11 12; do echo line$i; sleep 0.01; done; sleep 60\n");
    owner.wait_output("line12");
    std::uint64_t last = owner.output_seqs().back();
    ASSERT_GE(last, 8u);
    TestClient viewer(name_ + "-small");
    attach(viewer, sid, "viewer");
    while (viewer.output_seqs().empty() || viewer.output_seqs().back() < last) {
      ASSERT_TRUE(viewer.next());
    }
    EXPECT_EQ(viewer.output_seqs().front(), last - 7);
    expect_gapless(viewer.output_seqs(), last - 7);
    // Asking from past the end replays nothing: the size, then only live output.
    TestClient ahead(name_ + "-small");
    ahead.send("subscribe", subscribe_req(sid, "viewer", std::nullopt, last + 100));
    std::vector<Json> after;
    ahead.wait_for("size", &after);
    ahead.send("sessions");
    ahead.wait_for("sessions-reply", &after);
    for (const Json& ev : after) {
      if (ev["kind"] == "output") {
        EXPECT_GT(ev["payload"]["seq"], last) << ev.dump();
      }
    }
    owner.send("kill", Json{{"session_id", sid}});
    owner.wait_for("exit");
  }
  small->stop_accepting();
  serve.join();
}

class SeatInfo : public BrokerFixture {
 protected:
  void SetUp() override {
    home_ = std::filesystem::temp_directory_path() / unique_name("home");
    ::setenv("VYR_HOME", home_.c_str(), 1);
    seat_ = home_ / "vantry" / "desk";
    std::filesystem::create_directories(seat_);
    std::ofstream(seat_ / "info.json")
        << R"({"id":"desk","started":"0","pid":1,"session_id":"s","state":"running"})";
    BrokerFixture::SetUp();
  }
  void TearDown() override {
    BrokerFixture::TearDown();
    ::unsetenv("VYR_HOME");
    std::error_code ignored;
    std::filesystem::remove_all(home_, ignored);
  }
  Json info() const {
    std::ifstream in(seat_ / "info.json");
    std::stringstream text;
    text << in.rdbuf();
    return Json::parse(text.str());
  }
  std::filesystem::path home_;
  std::filesystem::path seat_;
};

TEST_F(SeatInfo, FollowsWhoDrivesAndHowManyWatch) {
  auto owner = client();
  std::uint64_t sid = spawn(*owner, "sh", Json::array(), "desk");
  EXPECT_FALSE(info().contains("driven_by"));
  auto boss = client();
  attach(*boss, sid, "control", "boss");
  EXPECT_EQ(info()["driven_by"], "boss");
  auto v1 = client();
  auto v2 = client();
  attach(*v1, sid, "viewer");
  attach(*v2, sid, "viewer");
  EXPECT_EQ(info()["viewer_count"], 2);
  v1->send("unsubscribe", Json{{"session_id", sid}});
  sessions(*v1);
  EXPECT_EQ(info()["viewer_count"], 1);
  v2.reset();  // a viewer whose connection ends is detached
  for (int i = 0; i < 3000 && info().contains("viewer_count"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_FALSE(info().contains("viewer_count"));
  boss.reset();
  for (int i = 0; i < 3000 && info().contains("driven_by"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_FALSE(info().contains("driven_by"));
  EXPECT_EQ(info()["id"], "desk");
}

}  // namespace
}  // namespace vyr::broker::testing
