// The seed holder's SPAKE2 message and tag, as the joiner's finish step meets them. Only a
// 33-byte message from side B can lead anywhere, and random bytes never confirm.
#include <cstddef>
#include <cstdint>
#include <span>

#include "check.h"
#include "pairing/transcript.h"

namespace {

vyr::store::VerifyingKey key_of(std::uint8_t fill) {
  vyr::store::KeyBytes secret;
  secret.fill(fill);
  return vyr::store::verifying_key_of(vyr::store::signing_key_from_bytes(secret));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const vyr::pairing::SpakeStart start = vyr::pairing::spake_start(
      vyr::pairing::CeremonyContext{"home", 1, 2, key_of(1), key_of(2)}, "123456");
  const std::size_t split = size < 33 ? size : 33;
  const std::span<const std::uint8_t> msg_b(data, split);
  const std::span<const std::uint8_t> tag(data + split, size - split);
  auto finished = vyr::pairing::spake_finish(start, msg_b, tag);
  vyr::fuzz::check(!finished.has_value(), "bytes without the code never confirm");
  return 0;
}
