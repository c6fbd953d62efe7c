// Input requests over a real connection: run-once input with its acknowledgement, input
// addressed by endpoint, and seats spawned with a translator.
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "broker/broker_fixture.h"

namespace vyr::broker::testing {
namespace {

using InputRequests = BrokerFixture;

// Builds a spawn request for a small shell seat. Without a translator the "translation_binary" key
// is left out altogether, not sent as null.
Json spawn_req(const std::string& endpoint, std::optional<std::string> translator = {}) {
  Json req{{"program", "sh"},
           {"args", Json::array()},
           {"rows", 24},
           {"cols", 80},
           {"endpoint", endpoint}};
  if (translator) req["translation_binary"] = *translator;
  return req;
}

TEST_F(InputRequests, AnOperationIdRunsOncePerSeatAndIsAcknowledgedOnRequest) {
  auto c = client();
  std::uint64_t one = spawn(*c);
  std::uint64_t two = spawn(*c);
  struct Case {
    std::uint64_t sid;
    std::uint64_t op;
    bool ack;
    std::string text;
    std::optional<bool> applied_now;  // none: no reply expected
  };
  // The rows build on one another and must keep their order: the second repeats operation 5 with
  // different text, so a wrong second run would be visible, and the last repeats operation 6,
  // which the row before applied without asking for a reply.
  std::vector<Case> cases{
      {one, 5, true, "echo first$((1))\n", true},
      {one, 5, true, "echo again$((1))\n", false},  // the repeat does not reach the seat
      {two, 5, true, "echo other$((2))\n", true},   // another seat, another operation
      {one, 6, false, "echo quiet$((3))\n", std::nullopt},
      {one, 6, true, "echo quiet$((3))\n", false},
  };
  for (const Case& k : cases) {
    c->send(
        "input",
        Json{{"session_id", k.sid}, {"data_b64", b64(k.text)}, {"op_id", k.op}, {"ack", k.ack}});
    // The "sessions" request serves as a marker. Its reply follows whatever the input caused, so
    // the messages gathered up to it show whether an "applied" was sent, and its absence can be
    // checked without waiting for a timeout.
    std::vector<Json> seen;
    c->send("sessions");
    c->wait_for("sessions-reply", &seen);
    std::vector<Json> applied;
    for (const Json& e : seen) {
      if (e["kind"] == "applied") applied.push_back(e["payload"]);
    }
    if (!k.applied_now) {
      EXPECT_TRUE(applied.empty()) << k.text;
      continue;
    }
    ASSERT_EQ(applied.size(), 1u) << k.text;
    EXPECT_EQ(applied[0],
              (Json{{"session_id", k.sid}, {"op_id", k.op}, {"applied_now", *k.applied_now}}));
  }
  // Typed after the numbered inputs, so once end4 appears the shell has already run whatever
  // reached seat one before it. The absence of again1 is then conclusive, and the echoed
  // "again$((1))" would not match it.
  type(*c, one, "echo end$((4))\n");
  c->wait_output("other2");
  std::string out = c->wait_output("end4");
  EXPECT_NE(out.find("first1"), std::string::npos);
  EXPECT_NE(out.find("quiet3"), std::string::npos);
  EXPECT_EQ(out.find("again1"), std::string::npos);
}

TEST_F(InputRequests, ASeatThatEndedTakesItsOperationIdsWithItAndALiveSeatKeepsItsOwn) {
  auto c = client();
  const std::uint64_t ending = spawn(*c);
  const std::uint64_t staying = spawn(*c);
  const std::size_t keys_before = broker_->journal().key_count();
  // Sends the shell's no-op ":" under the given operation id and returns whether it ran now (true)
  // or had been seen before (false).
  auto applied_now = [&](std::uint64_t sid, std::uint64_t op) {
    c->send("input",
            Json{{"session_id", sid}, {"data_b64", b64(":\n")}, {"op_id", op}, {"ack", true}});
    return c->wait_for("applied")["payload"]["applied_now"].get<bool>();
  };
  for (std::uint64_t op : {1, 2, 3}) EXPECT_TRUE(applied_now(ending, op)) << op;
  EXPECT_TRUE(applied_now(staying, 1));
  EXPECT_FALSE(applied_now(ending, 2));
  // Three ids for the ending seat and one for the staying seat make 4 new keys. The repeat of
  // operation 2 adds none.
  EXPECT_EQ(broker_->journal().key_count(), keys_before + 4);

  c->send("kill", Json{{"session_id", ending}});
  EXPECT_EQ(c->wait_for("exit")["payload"]["session_id"], ending);
  // Told of the exit, a client finds the seat's keys gone and the other seat's kept.
  EXPECT_EQ(broker_->journal().key_count(), keys_before + 1);
  // Operation 2 was known while the seat lived. Now the missing seat is reported, where a key left
  // behind could have been answered as a repeat.
  c->send("input",
          Json{{"session_id", ending}, {"data_b64", b64(":\n")}, {"op_id", 2}, {"ack", true}});
  EXPECT_EQ(c->wait_for("error")["payload"]["message"],
            "no such session " + std::to_string(ending));
  // Still recognised as a repeat, so clearing the ended seat's keys left this seat's key for
  // operation 1 in place.
  EXPECT_FALSE(applied_now(staying, 1));
}

TEST_F(InputRequests, EndpointInputFindsItsSeatOrSaysItDidNot) {
  auto c = client();
  c->send("spawn", spawn_req("front-desk"));
  c->wait_for("spawned");
  struct Case {
    std::string endpoint;
    std::string text;
    bool delivered;
  };
  std::vector<Case> cases{
      {"front-desk", "echo via$((6*7))\n", true},
      {"back-desk", "echo never\n", false},
      {"", "echo nowhere\n", false},
  };
  for (const Case& k : cases) {
    c->send("endpoint-input", Json{{"endpoint", k.endpoint}, {"data_b64", b64(k.text)}});
    // An endpoint without a seat is a normal answer with "delivered" false, not an error, and the
    // reply names the endpoint that was asked for.
    EXPECT_EQ(c->wait_for("endpoint-injected")["payload"],
              (Json{{"endpoint", k.endpoint}, {"delivered", k.delivered}}));
  }
  c->wait_output("via42");
  // "!" is outside the base64 alphabet, so the endpoint is valid and the data is at fault. The
  // request after it has valid base64 but no endpoint, which must be reported as a bad payload
  // instead. rfind with position 0 tests for a prefix.
  c->send("endpoint-input", Json{{"endpoint", "front-desk"}, {"data_b64", "!"}});
  std::string message = c->wait_for("error")["payload"]["message"];
  EXPECT_EQ(message.rfind("bad endpoint-input base64: ", 0), 0u) << message;
  c->send("endpoint-input", Json{{"data_b64", "aGk="}});
  message = c->wait_for("error")["payload"]["message"];
  EXPECT_EQ(message.rfind("bad endpoint-input payload: ", 0), 0u) << message;
}

TEST_F(InputRequests, ATranslatorTypesEndpointInputIntoItsSeat) {
  auto c = client();
  c->send("spawn", spawn_req("typed-desk", VYR_TEST_TRANSLATOR_TYPIST));
  std::uint64_t sid = c->wait_for("spawned")["payload"]["session_id"];
  c->send("endpoint-input",
          Json{{"endpoint", "typed-desk"}, {"data_b64", b64("echo typed$((2*3))")}});
  EXPECT_EQ(c->wait_for("endpoint-injected")["payload"]["delivered"], true);
  // The translator adds the Enter key itself.
  c->wait_output("typed6");
  // Controller input must still reach the shell after an injection has finished, which it would
  // not if the floor stayed open.
  type(*c, sid, "echo direct$((7))\n");
  c->wait_output("direct7");
}

TEST_F(InputRequests, NothingATranslatorWroteBeforeAJobIsTypedForIt) {
  // One unique name serves as the endpoint and as the name of the file whose appearance marks the
  // end of the flood, so runs side by side do not take each other's file for their own.
  const std::string endpoint = unique_name("flood-desk");
  const auto flooded = std::filesystem::temp_directory_path() / endpoint;
  auto c = client();
  c->send("spawn", spawn_req(endpoint, VYR_TEST_TRANSLATOR_FLOODER));
  c->wait_for("spawned");
  // The translator commits this job at once, then keeps writing: far more lines than the
  // broker reads ahead of its injections.
  c->send("endpoint-input", Json{{"endpoint", endpoint}, {"data_b64", b64("first")}});
  EXPECT_EQ(c->wait_for("endpoint-injected")["payload"]["delivered"], true);
  // The second job must not be sent before the flood is over, or the test would not prove that
  // earlier output is discarded. The wait is bounded so that a stuck translator fails the test
  // instead of hanging it.
  const auto end = std::chrono::steady_clock::now() + kWait;
  while (!std::filesystem::exists(flooded)) {
    ASSERT_LT(std::chrono::steady_clock::now(), end) << "the translator never finished writing";
    std::this_thread::sleep_for(5ms);
  }
  std::filesystem::remove(flooded);

  c->send("endpoint-input", Json{{"endpoint", endpoint}, {"data_b64", b64("echo K$((1+1))")}});
  // Waits for the echo of the typed command, by which time stale text typed ahead of it would be
  // in the output too. The command has no capital S, so that letter is taken as the mark of a
  // flood line.
  std::string out = c->wait_output("K$((1+1))");
  ASSERT_EQ(out.find('S'), std::string::npos) << "stale text was typed: " << out.substr(0, 200);
  c->wait_output("K2");
}

TEST_F(InputRequests, ASeatWhoseTranslatorCannotStartStillRuns) {
  auto c = client();
  c->send("spawn", spawn_req("plain-desk", "/no/such/translator-vyr"));
  // The spawn is still answered with "spawned": a translator that cannot be started costs the seat
  // its translator, not its life.
  std::uint64_t sid = c->wait_for("spawned")["payload"]["session_id"];
  // Goes in unchanged, so the newline has to be part of the data; with a translator the Enter
  // would be added.
  c->send("endpoint-input",
          Json{{"endpoint", "plain-desk"}, {"data_b64", b64("echo raw$((8))\n")}});
  EXPECT_EQ(c->wait_for("endpoint-injected")["payload"]["delivered"], true);
  c->wait_output("raw8");
  type(*c, sid, "echo typed$((9))\n");
  c->wait_output("typed9");
}

}  // namespace
}  // namespace vyr::broker::testing
