// A peer's endpoint id. We accept exactly the bytes that libsodium's own (looser) decoder
// takes to a point whose canonical encoding is those same bytes: that leaves out the
// non-canonical y values and the negative zero x that RFC 8032 refuses.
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
  vyr::store::KeyBytes identity{1};
  vyr::store::KeyBytes sum;
  const bool canonical_point =
      crypto_core_ed25519_add(sum.data(), bytes.data(), identity.data()) == 0 && sum == bytes;
  vyr::fuzz::check(key.has_value() == canonical_point,
                   "accepted exactly when libsodium decodes and re-encodes the same bytes");
  if (key) vyr::fuzz::check(vyr::store::verifying_key_bytes(*key) == bytes, "bytes round trip");
  return 0;
}
