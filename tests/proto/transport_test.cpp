/*
 * Checks the hello exchange at three levels: the exact bytes sent, the checks on an already
 * decoded envelope, and whole conversations over real local sockets. The decoded checks run
 * without a socket, so a table can cover many refusals and the order in which they are judged. The
 * tests that exchange data do so on one thread: the client connects before the listener accepts
 * and writes before the other end reads, with the small frames waiting in the socket meanwhile.
 */
#include "proto/transport.h"

#include <gtest/gtest.h>

#include "socket_pair.h"

namespace vyr::proto {
namespace {

using testing::connected_pair;
using testing::unique_socket_name;

TEST(Hello, ClientFrameBytes) {
  auto pair = connected_pair();
  ASSERT_TRUE(send_hello(pair.client, Role::Brain));
  const std::string body =
      R"({"protocol_version":1,"kind":"hello","payload":{"protocol_version":1,"role":"brain"}})";
  // The size is pinned because it fixes the prefix checked below: 85 is 0x55, and 4 prefix bytes
  // plus 85 body bytes make the 89 that are read.
  ASSERT_EQ(body.size(), 85u);
  std::string raw(89, '\0');
  ASSERT_TRUE(pair.server.read_exact(std::as_writable_bytes(std::span(raw))));
  // The explicit length 4 keeps the leading zero bytes; built from a plain C string, the prefix
  // would end at the first zero and be empty. The most significant byte comes first.
  EXPECT_EQ(raw, std::string("\0\0\0\x55", 4) + body);
}

TEST(Hello, RefusalsAndTheirOrder) {
  struct Case {
    std::uint32_t envelope_version;
    std::string_view kind;
    std::string_view payload;
    std::string_view result;  // "ok" or the error text
  };
  // The accepted rows show how loose the payload's form may be: keys in any order, an unknown key
  // such as x, an array in field order, or the role as a map with one key. Any version from 1 to
  // the largest 32-bit value passes.
  const Case cases[] = {
      {1, "hello", R"({"protocol_version":1,"role":"brain"})", "ok"},
      {1, "hello", R"({"protocol_version":2,"role":"brain"})", "ok"},
      {1, "hello", R"({"protocol_version":4294967295,"role":"brain"})", "ok"},
      {0, "hello", R"({"protocol_version":1,"role":"brain"})", "ok"},  // only the payload's counts
      {1, "hello", R"({"role":"brain","x":[1],"protocol_version":1})", "ok"},
      {1, "hello", R"([1,"brain"])", "ok"},
      {1, "hello", R"({"protocol_version":1,"role":{"brain":null}})", "ok"},
      // The version is judged before the role.
      {1, "hello", R"({"protocol_version":0,"role":"broker"})",
       "peer protocol version 0 below minimum supported 1"},
      {1, "hello", R"({"protocol_version":1,"role":"broker"})",
       "expected peer role Brain, got Broker"},
      // The kind is judged before the payload is looked at.
      {1, "spawn", R"({"protocol_version":1,"role":"brain"})",
       R"(expected hello frame, got kind "spawn")"},
      {1, "Hello", "null", R"(expected hello frame, got kind "Hello")"},
      {1, "say \"hi\"", "null", R"(expected hello frame, got kind "say \"hi\"")"},
      {1, "hello", R"([1])", "invalid length 1, expected struct Hello with 2 elements"},
      {1, "hello", R"([1,"brain",0])", "invalid length 3, expected fewer elements in array"},
      {1, "hello", R"({"protocol_version":1})", "missing field `role`"},
      {1, "hello", R"({"role":"brain"})", "missing field `protocol_version`"},
      {1, "hello", R"({"protocol_version":1,"role":"Brain"})",
       "unknown variant `Brain`, expected one of `broker`, `brain`"},
      {1, "hello", R"({"protocol_version":1,"role":1})",
       "invalid type: integer `1`, expected string or map"},
      {1, "hello", R"({"protocol_version":-1,"role":"brain"})",
       "invalid value: integer `-1`, expected u32"},
      {1, "hello", "null", "invalid type: null, expected struct Hello"},
  };
  for (const auto& c : cases) {
    // The parsed payload is dereferenced unchecked, so a new row must hold valid JSON. The refused
    // payloads are wrong in shape or value, not in syntax.
    Envelope e{c.envelope_version, std::string(c.kind), *parse_json(c.payload)};
    auto hello = check_hello(std::move(e), Role::Brain);
    if (c.result == "ok") {
      // The streamed text is evaluated only when the expectation fails, so error() is not called
      // on a successful result.
      EXPECT_TRUE(hello) << c.payload << ": " << hello.error().text();
      continue;
    }
    ASSERT_FALSE(hello) << c.kind << " " << c.payload;
    // The refusals in the table share one kind, so only the text tells them apart.
    EXPECT_EQ(hello.error().kind, ErrorKind::InvalidData);
    EXPECT_EQ(hello.error().text(), c.result);
  }
}

TEST(Hello, FrameErrorForms) {
  FrameError role = UnexpectedRole{Role::Brain, Role::Broker};
  FrameError version = IncompatibleVersion{0, 1};
  // This hello is wrong in both version and role, and the version error must win. With version 1
  // the same role gives the role error.
  EXPECT_EQ(validate_hello(Hello{0, Role::Broker}, Role::Brain), version);
  EXPECT_EQ(validate_hello(Hello{1, Role::Broker}, Role::Brain), role);
  // No error is returned as nullopt. Version 3 is above the minimum of 1, and there is no upper
  // limit to fail.
  EXPECT_EQ(validate_hello(Hello{3, Role::Broker}, Role::Broker), std::nullopt);
  EXPECT_EQ(frame_error_debug(role), "UnexpectedRole { expected: Brain, got: Broker }");
  EXPECT_EQ(frame_error_debug(version), "IncompatibleVersion { peer: 0, min_supported: 1 }");
}

TEST(Transport, ClientAndBrokerMeetUnderOneName) {
  const auto name = unique_socket_name();
  auto listener = bind_listener(name);
  ASSERT_TRUE(listener) << listener.error().text();
  auto client = connect_stream(name);
  ASSERT_TRUE(client) << client.error().text();
  ASSERT_TRUE(send_hello(*client, Role::Brain));
  // A second frame is queued before anyone has accepted. Reading it after the hello shows that
  // expect_hello takes exactly one frame and leaves the following bytes in the stream.
  ASSERT_TRUE(write_ipc_frame(*client, Envelope::make("sessions", nullptr)));
  auto conn = listener->accept();
  ASSERT_TRUE(conn);
  // The split consumes the connection, so conn must not be used after this line.
  auto [recv, send] = std::move(*conn).split();
  auto hello = expect_hello(recv, Role::Brain);
  ASSERT_TRUE(hello) << hello.error().text();
  EXPECT_EQ(*hello, Hello::make(Role::Brain));
  auto next = read_ipc_frame(recv);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->kind, "sessions");
}

TEST(Transport, RefusedHelloIsNeverAnswered) {
  const auto name = unique_socket_name();
  auto listener = bind_listener(name);
  ASSERT_TRUE(listener);
  auto client = connect_stream(name);
  ASSERT_TRUE(client);
  ASSERT_TRUE(send_hello(*client, Role::Broker));
  {
    // The inner scope ends the connection before the client reads. With it still open and nothing
    // sent, the read below would wait instead of returning 0.
    auto conn = listener->accept();
    ASSERT_TRUE(conn);
    auto hello = expect_hello(*conn, Role::Brain);
    ASSERT_FALSE(hello);
    EXPECT_EQ(hello.error().text(), "expected peer role Brain, got Broker");
  }  // the broker drops the connection
  std::byte b[1];
  auto n = client->read(b);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 0u);  // end of stream, not a byte of answer
}

TEST(Transport, ConnectWithoutListenerFails) {
  auto client = connect_stream(unique_socket_name());
  EXPECT_FALSE(client);
}

}  // namespace
}  // namespace vyr::proto
