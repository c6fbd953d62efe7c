// The trace switch is read once per process, so each case runs this test binary again as a
// child process with the variable set or unset, and reads what it wrote to standard error.
#include <unistd.h>

#include <array>
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "broker/broker_fixture.h"
#include "broker/send.h"

namespace vyr::broker::testing {
namespace {

// Run only as the child of the test below: a short session against a fresh broker.
using TraceProbe = BrokerFixture;
TEST_F(TraceProbe, DISABLED_Session) {
  wedge_trace("probe says hello");
  auto c = client();
  c->send("subscribe", Json{{"session_id", 77}, {"from_seq", 0}});
  c->wait_for("error");
  c->send("unsubscribe", Json{{"session_id", 78}});
  EXPECT_EQ(sessions(*c), Json::array());
}

std::string self_path() {
  std::array<char, 4096> buf{};
  auto n = ::readlink("/proc/self/exe", buf.data(), buf.size() - 1);
  return n > 0 ? std::string(buf.data(), static_cast<std::size_t>(n)) : std::string();
}

// Standard error of the probe run under `env` (a shell assignment prefix).
std::string run_probe(const std::string& env) {
  std::string command = env + " '" + self_path() +
                        "' --gtest_also_run_disabled_tests"
                        " --gtest_filter=TraceProbe.DISABLED_Session 2>&1 >/dev/null";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return {};
  std::string out;
  std::array<char, 4096> buf;
  while (auto n = std::fread(buf.data(), 1, buf.size(), pipe)) out.append(buf.data(), n);
  ::pclose(pipe);
  return out;
}

TEST(TraceSwitch, OptionalLinesFollowThePresenceOfTheVariable) {
  struct Case {
    const char* env;
    bool traced;
  };
  for (const Case& k : {Case{"env -u VYR_WEDGE_TRACE", false}, Case{"env VYR_WEDGE_TRACE=", true},
                        Case{"env VYR_WEDGE_TRACE=0", true}}) {
    std::string err = run_probe(k.env);
    SCOPED_TRACE(std::string(k.env) + "\n" + err);
    // Always written, whatever the switch says.
    EXPECT_NE(err.find("WEDGE_TRACE: probe says hello\n"), std::string::npos);
    EXPECT_NE(err.find("DBG unsubscribe: no session 78\n"), std::string::npos);
    std::vector<std::string> optional{
        "WEDGE_TRACE conn_open drain_appends=",
        "WEDGE_TRACE conn_hello drain_appends=",
        "WEDGE_TRACE conn_read kind=subscribe drain_appends_at_read=",
        "WEDGE_TRACE subscribe sid=77 sessions_lock_wait_us=",
    };
    for (const std::string& line : optional) {
      EXPECT_EQ(err.find(line) != std::string::npos, k.traced) << line;
    }
  }
}

}  // namespace
}  // namespace vyr::broker::testing
