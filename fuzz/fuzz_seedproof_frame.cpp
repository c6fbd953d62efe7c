// A seed-proof stream from a peer, cut into frames by the length check the stream reader
// uses until one is refused or the input runs out. No accepted body exceeds the limit,
// and every body goes through the message decoder.
#include <cstddef>
#include <cstdint>
#include <span>

#include "check.h"
#include "net/seedproof.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The first byte picks a small limit now and then, so the limit test is exercised
  // without megabytes of input.
  if (size == 0) return 0;
  const std::uint32_t limit = data[0] < 128 ? vyr::net::kSeedProofFrameLimit : data[0];
  std::span<const std::uint8_t> rest(data + 1, size - 1);
  while (rest.size() >= 4) {
    const auto length = vyr::net::seedproof_frame_length(rest.first<4>(), limit);
    if (!length) break;
    vyr::fuzz::check(*length >= 1 && *length <= limit, "body within 1..limit");
    rest = rest.subspan(4);
    if (rest.size() < *length) break;
    (void)vyr::net::decode_seedproof_message(rest.first(*length));
    rest = rest.subspan(*length);
  }
  return 0;
}
