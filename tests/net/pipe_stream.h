// Stream halves over the in-memory pipe, for running both sides of a framed protocol in one
// process without an endpoint, and for the in-memory endpoint's streams.
#pragma once

#include <memory>
#include <utility>

#include "base/pipe.h"
#include "net/endpoint.h"

namespace vyr::net {

class PipeSendStream final : public SendStream {
 public:
  explicit PipeSendStream(PipeWriter writer) : writer_(std::move(writer)) {}
  Task<Status> write_all(std::span<const std::uint8_t> bytes) override {
    auto write = writer_.write_all(bytes);
    co_return co_await std::move(write);
  }
  Task<Status> finish() override { co_return writer_.finish(); }
  // A write returns once its bytes are in the pipe's buffer, which is the reader's: none of
  // them waits on this side.
  Task<Status> acknowledged() override { co_return Status{}; }
  std::uint64_t bytes_taken() const override { return writer_.bytes_taken(); }

 private:
  PipeWriter writer_;
};

class PipeRecvStream final : public RecvStream {
 public:
  explicit PipeRecvStream(PipeReader reader) : reader_(std::move(reader)) {}
  Task<Result<std::size_t>> read_some(std::span<std::uint8_t> out) override {
    auto read = reader_.read_some(out);
    co_return co_await std::move(read);
  }

 private:
  PipeReader reader_;
};

// The stream of one end of a pipe.
inline BiStream stream_of(PipeEnd end) {
  return BiStream{std::make_unique<PipeSendStream>(std::move(end.writer)),
                  std::make_unique<PipeRecvStream>(std::move(end.reader))};
}

// Two connected streams: what one side writes, the other reads.
inline std::pair<BiStream, BiStream> memory_stream_pair() {
  Pipe pipe = make_pipe();
  return {stream_of(std::move(pipe.a)), stream_of(std::move(pipe.b))};
}

}  // namespace vyr::net
