// Real connected local sockets for the protocol tests.
#pragma once

#include <atomic>
#include <span>
#include <stdexcept>
#include <string>
#include <utility>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "platform/local_socket.h"

namespace vyr::proto::testing {

// The process id separates test processes running side by side and the counter separates calls
// within one process, so listeners alive at the same time don't collide on a name.
inline std::string unique_socket_name() {
  static std::atomic<int> counter{0};
  return fmt::format("proto-test-{}-{}", ::getpid(), counter++);
}

// A listener and both ends of one accepted connection.
struct SocketPair {
  platform::LocalListener listener;
  platform::LocalStream client;
  platform::LocalStream server;
};

// Failures are thrown because a gtest ASSERT works only in a function returning void; gtest
// reports the exception as a failure of the calling test.
inline SocketPair connected_pair() {
  auto name = unique_socket_name();
  auto listener = platform::LocalListener::bind(name);
  if (!listener) throw std::runtime_error("bind: " + listener.error().text());
  // Connecting before accepting lets one thread play both ends.
  auto client = platform::LocalStream::connect(name);
  if (!client) throw std::runtime_error("connect: " + client.error().text());
  auto server = listener->accept();
  if (!server) throw std::runtime_error("accept: " + server.error().text());
  return SocketPair{std::move(*listener), std::move(*client), std::move(*server)};
}

}  // namespace vyr::proto::testing
