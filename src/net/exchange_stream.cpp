/*
 * Moves the frames of one exchange over its stream; a flag for each direction, once set, stays set
 * and turns later calls away before they touch the stream.
 */
#include "net/exchange_stream.h"

#include <utility>

#include "net/seedproof.h"

namespace vyr::net {

ExchangeStream::ExchangeStream(BiStream stream) : stream_(std::move(stream)) {}

Task<std::optional<Bytes>> ExchangeStream::read_frame() {
  if (out_of_step_) co_return std::nullopt;
  auto reading = seedproof_read_frame(*stream_.recv, kSeedProofFrameLimit);
  std::expected<Bytes, FrameMiss> frame = co_await std::move(reading);
  if (frame) co_return std::move(*frame);
  // Other misses leave the flag clear, so a later read asks the stream again.
  if (frame.error() == FrameMiss::Refused) out_of_step_ = true;
  co_return std::nullopt;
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
  // Set before the await, so a call made while this one is suspended already sees it.
  finished_ = true;
  auto finishing = stream_.send->finish();
  (void)co_await std::move(finishing);
}

}  // namespace vyr::net
