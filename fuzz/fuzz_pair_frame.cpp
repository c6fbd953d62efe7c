// A pairing stream from a peer: frames read until one fails. Bodies stay within 65,536
// bytes, and a refused length takes no body byte from the stream.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "check.h"
#include "net/memory_stream.h"
#include "pairing/wire.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  vyr::testing::MemoryRecv recv(std::vector<std::uint8_t>(data, data + size));
  std::size_t taken = 0;
  for (;;) {
    const std::size_t before = recv.consumed();
    auto message = vyr::pairing::read_pair_frame(recv);
    if (!message && message.error().message.starts_with("frame length ")) {
      vyr::fuzz::check(recv.consumed() == before + 4, "a refused length reads no body");
    }
    if (!message) break;
    const std::size_t body = recv.consumed() - before - 4;
    vyr::fuzz::check(body >= 1 && body <= vyr::pairing::kPairFrameLimit, "body within 1..65536");
    taken = recv.consumed();
  }
  vyr::fuzz::check(taken <= size, "never past the input");
  return 0;
}
