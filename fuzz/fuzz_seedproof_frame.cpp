// A seed-proof stream from a peer: frames read one after another until one is refused.
// No body exceeds the limit, and the reader never takes more bytes than the frames hold.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "check.h"
#include "net/memory_stream.h"
#include "net/seedproof.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The first byte picks a small limit now and then, so the limit test is exercised
  // without megabytes of input.
  if (size == 0) return 0;
  const std::uint32_t limit = data[0] < 128 ? vyr::net::kSeedProofFrameLimit : data[0];
  vyr::testing::MemoryRecv recv(std::vector<std::uint8_t>(data + 1, data + size));
  std::size_t taken = 0;
  while (auto body = vyr::net::seedproof_read_frame(recv, limit)) {
    vyr::fuzz::check(!body->empty() && body->size() <= limit, "body within 1..limit");
    taken += 4 + body->size();
    vyr::fuzz::check(recv.consumed() == taken, "a frame takes its header and body only");
    (void)vyr::net::decode_seedproof_message(*body);
  }
  return 0;
}
