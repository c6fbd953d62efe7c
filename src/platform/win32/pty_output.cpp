#include "platform/pty_output.h"

#include <memory>

#include "base/thread.h"

namespace vyr::platform {

namespace {

// The loop and a handler's encoding need little stack; only touched pages cost memory.
constexpr std::size_t kReaderStack = 128 * 1024;

struct Reading {
  PtyReader reader;
  std::unique_ptr<OutputHandler> handler;
};

void read_all(Reading& reading) {
  auto buffer = std::make_unique_for_overwrite<std::byte[]>(kOutputReadSize);
  OutputHandler& handler = *reading.handler;
  const std::function<void()> idle = [&handler] { handler.idle(); };
  while (handler.reading()) {
    auto n = reading.reader.read(std::span(buffer.get(), kOutputReadSize), idle);
    if (!n) {
      if (n.error().kind == ErrorKind::Interrupted) continue;
      break;
    }
    if (*n == 0) break;
    handler.output(std::span<const std::byte>(buffer.get(), *n));
  }
  handler.ended();
}

}  // namespace

Status watch_output(PtyReader reader, std::unique_ptr<OutputHandler> handler) {
  // Shared so the thread body stays copyable; the thread holds the only reference once
  // it runs, and everything is released when it ends.
  auto reading = std::make_shared<Reading>(
      Reading{.reader = std::move(reader), .handler = std::move(handler)});
  return start_thread(
      "vyr-pty-reader",
      [reading]() mutable {
        read_all(*reading);
        reading.reset();
      },
      kReaderStack);
}

}  // namespace vyr::platform
