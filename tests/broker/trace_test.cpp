// The trace switch is read once per process, so each case runs this test binary again as a
// child process with the variable set or unset, and reads what it wrote to standard error.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "broker/broker_fixture.h"
#include "broker/output_log.h"
#include "broker/send.h"
#include "platform/local_socket.h"
#include "support/self_probe.h"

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

// Run only as the child of the test below: output reaching a seat's log through its real
// sink while a viewer that never reads is watching, until that viewer is evicted.
TEST(TraceLogProbe, DISABLED_EvictingAppend) {
  constexpr std::uint64_t kSession = 41;
  const std::string name = unique_name("trace");
  auto listener = platform::LocalListener::bind(name);
  ASSERT_TRUE(listener);
  auto peer = platform::LocalStream::connect(name);  // never reads
  auto accepted = listener->accept();
  ASSERT_TRUE(peer && accepted);
  auto [receive, send] = std::move(*accepted).split();
  auto log = make_output_log(kSession, 4096, "", 24, 80);
  (*log->lock())->add_viewer(std::make_shared<ConnSink>(std::move(send)), 0);
  DrainSink sink(log, kSession);
  const std::string chunk(8192, 'x');
  // The queue's places and the socket's buffer hold a bounded number of chunks; far more
  // than that are offered.
  for (int i = 0; i < 20000 && (*log->lock())->viewer_count() > 0; ++i) {
    sink(std::as_bytes(std::span(chunk)));
  }
  EXPECT_EQ((*log->lock())->viewer_count(), 0u);
  peer->shutdown();
}

// Standard error of a probe run under `env` (a shell assignment prefix).
std::string run_probe(const std::string& env, const char* probe = "TraceProbe.DISABLED_Session") {
  return vyr::testing::run_self_probe(env, probe);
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

TEST(TraceSwitch, TheAppendLineOfAChunkComesBeforeItsEvictionLine) {
  std::string err = run_probe("env VYR_WEDGE_TRACE=1", "TraceLogProbe.DISABLED_EvictingAppend");
  const std::string evict = "WEDGE_TRACE c1-EVICT: dropped 1 viewer(s) at seq ";
  auto at = err.find(evict);
  ASSERT_NE(at, std::string::npos) << err.substr(0, 2000);
  const std::string seq = err.substr(at + evict.size(), err.find(';', at) - at - evict.size());
  const std::string append = "WEDGE_TRACE: OutputLog::append: session=41 seq=" + seq + " len=8192 ";
  auto appended = err.find(append);
  ASSERT_NE(appended, std::string::npos) << seq;
  EXPECT_LT(appended, at) << "the chunk's own line is the first thing its append writes";
  // Nothing comes between them: the eviction line follows that chunk's line at once.
  EXPECT_EQ(err.find('\n', appended) + 1, at);
}

}  // namespace
}  // namespace vyr::broker::testing
