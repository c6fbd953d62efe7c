// Cursor-position replies of a seat whose input is backed up, through a real socket.
#include <chrono>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "broker/broker_fixture.h"

namespace vyr::broker::testing {
namespace {

using CursorReplies = BrokerFixture;

// Far more input than a terminal buffers, so the seat's input writer is stuck inside a
// chunk while the program prints and asks for the cursor position.
constexpr std::size_t kInputChunk = 8192;
constexpr std::size_t kInputChunks = 128;
constexpr std::size_t kInputBytes = kInputChunk * kInputChunks;
// A megabyte each way, Base64 on the socket, can take most of a minute in a thread-sanitizer
// build on a busy two-core machine; the seat program gives up at 120 s.
constexpr auto kDoneWait = std::chrono::seconds(100);

// The numbers after `label` on the line that starts with it.
std::vector<std::size_t> numbers_after(const std::string& text, const std::string& label) {
  std::vector<std::size_t> numbers;
  auto at = text.find("\n" + label);
  if (at == std::string::npos) return numbers;
  std::istringstream line(
      text.substr(at + 1 + label.size(), text.find('\n', at + 1) - (at + 1 + label.size())));
  for (std::size_t n; line >> n;) numbers.push_back(n);
  return numbers;
}

TEST_F(CursorReplies, ReachAProgramThatPrintsWithoutReadingItsBackedUpInput) {
  auto c = client();
  std::uint64_t sid = spawn(*c, VYR_CURSOR_SEAT, Json::array({std::to_string(kInputBytes)}));
  c->wait_output("READY");
  for (std::size_t i = 0; i < kInputChunks; ++i) type(*c, sid, std::string(kInputChunk, 'a'));

  // The program prints a megabyte with a query every 64 KiB before it reads any input: all
  // of it must come through, and then its report.
  std::string output = c->wait_output("DONE", kDoneWait);
  c->send("kill", Json{{"session_id", sid}});
  ASSERT_NE(output.find("PRINTED"), std::string::npos);
  EXPECT_EQ(numbers_after(output, "REPLIES"), std::vector<std::size_t>{16});
  std::vector<std::size_t> at = numbers_after(output, "AT");
  ASSERT_EQ(at.size(), 16u) << output.substr(output.find("REPLIES"));
  // Each reply lies between two input chunks, never inside one, and the first went ahead
  // of the input still queued when it was asked for.
  for (std::size_t offset : at) EXPECT_EQ(offset % kInputChunk, 0u) << offset;
  EXPECT_LT(at.front(), kInputBytes);
}

}  // namespace
}  // namespace vyr::broker::testing
