#include "net/exchange_stream.h"

#include <array>
#include <utility>

#include "net/seedproof.h"

namespace vyr::net {

ExchangeStream::ExchangeStream(BiStream stream) : stream_(std::move(stream)) {}

Task<std::optional<Bytes>> ExchangeStream::read_frame() {
  if (out_of_step_) co_return std::nullopt;
  std::array<std::uint8_t, 4> header;
  auto read_header = stream_.recv->read_exact(header);
  if (!co_await std::move(read_header)) co_return std::nullopt;
  const std::optional<std::uint32_t> length = seedproof_frame_length(header, kSeedProofFrameLimit);
  if (!length) {
    out_of_step_ = true;
    co_return std::nullopt;
  }
  // Allocated only now that the length is within the limit.
  Bytes body(*length);
  auto read_body = stream_.recv->read_exact(body);
  if (!co_await std::move(read_body)) co_return std::nullopt;
  co_return body;
}

Task<bool> ExchangeStream::write_frame(std::span<const std::uint8_t> body) {
  if (finished_) co_return false;
  if (body.size() > kSeedProofFrameLimit) {
    auto finishing = finish();
    co_await std::move(finishing);
    co_return false;
  }
  auto write = seedproof_write_frame(*stream_.send, body);
  co_return co_await std::move(write);
}

Task<void> ExchangeStream::finish() {
  if (finished_) co_return;
  finished_ = true;
  auto finishing = stream_.send->finish();
  (void)co_await std::move(finishing);
}

}  // namespace vyr::net
