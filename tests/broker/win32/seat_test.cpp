// The broker on Windows: seats under real pseudo consoles, clients over real named pipes.
// The seat program is the tests' child (tests/platform/win32/child_helper.cpp).
#include <gtest/gtest.h>

#include "broker/broker_fixture.h"
#include "support/child_helper.h"

namespace vyr::broker::testing {
namespace {

class Broker : public BrokerFixture {
 protected:
  static std::uint64_t spawn_helper(TestClient& c, const Json& args) {
    return spawn(c, vyr::testing::child_helper_path(), args);
  }
};

TEST_F(Broker, ASeatsOutputStreamsToItsControllerAndItsEndIsAnnounced) {
  auto c = client();
  std::uint64_t sid = spawn_helper(*c, {"args", "one", "two"});
  // The exit may overtake output still queued for the client; that output follows it.
  std::vector<Json> seen;
  Json exit = c->wait_for("exit", &seen);
  EXPECT_EQ(exit["payload"], (Json{{"session_id", sid}, {"code", 0}}));
  c->wait_output("one|two|");
}

TEST_F(Broker, InputReachesTheSeatAndAKillEndsItWithExitCodeOne) {
  auto c = client();
  std::uint64_t sid = spawn_helper(*c, {"echo"});
  type(*c, sid, "typed\r");
  c->wait_output("typed");
  c->send("kill", Json{{"session_id", sid}});
  std::vector<Json> seen;
  Json exit = c->wait_for("exit", &seen);
  EXPECT_EQ(exit["payload"], (Json{{"session_id", sid}, {"code", 1}}));
  EXPECT_EQ(sessions(*c), Json::array());
}

TEST_F(Broker, ASeatProgramThatCannotStartIsAnErrorAnswer) {
  auto c = client();
  c->send("spawn", Json{{"program", "C:\\nonexistent-vyr\\program.exe"},
                        {"args", Json::array()},
                        {"rows", 24},
                        {"cols", 80}});
  Json error = c->wait_for("error");
  const std::string message = error["payload"]["message"];
  EXPECT_EQ(message.rfind("spawn failed: failed to spawn a child under the pty: ", 0), 0u)
      << message;
}

}  // namespace
}  // namespace vyr::broker::testing
