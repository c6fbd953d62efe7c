// A peer's endpoint id. An accepted key gives its bytes back unchanged, and it is a point
// libsodium's own (looser) decoder accepts as well.
#include <sodium.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "check.h"
#include "store/identity.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size != vyr::store::kKeyLen) return 0;
  vyr::store::KeyBytes bytes;
  std::copy_n(data, size, bytes.begin());
  auto key = vyr::store::verifying_key_from_bytes(bytes);
  if (!key) return 0;
  vyr::fuzz::check(vyr::store::verifying_key_bytes(*key) == bytes, "bytes round trip");
  vyr::store::KeyBytes identity{1};
  vyr::store::KeyBytes sum;
  vyr::fuzz::check(crypto_core_ed25519_add(sum.data(), bytes.data(), identity.data()) == 0,
                   "libsodium decodes every point we accept");
  vyr::fuzz::check(sum == bytes, "adding the identity changes nothing");
  return 0;
}
