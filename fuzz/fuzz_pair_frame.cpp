// A pairing stream from a peer, cut into frames by the length check the stream reader uses
// until one fails or the input runs out. Accepted bodies stay within 65,536 bytes, a
// refused length is the protocol's "frame length" error, and every body goes through the
// message decoder.
#include <cstddef>
#include <cstdint>
#include <span>

#include "check.h"
#include "pairing/wire.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> rest(data, size);
  while (rest.size() >= 4) {
    const auto length = vyr::pairing::pair_frame_length(rest.first<4>());
    if (!length) {
      vyr::fuzz::check(length.error().message.starts_with("frame length "),
                       "a refused length says so");
      break;
    }
    vyr::fuzz::check(*length >= 1 && *length <= vyr::pairing::kPairFrameLimit,
                     "body within 1..65536");
    rest = rest.subspan(4);
    if (rest.size() < *length) break;
    auto message = vyr::pairing::decode_message(rest.first(*length));
    if (!message) break;
    rest = rest.subspan(*length);
  }
  return 0;
}
