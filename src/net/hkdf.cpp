#include "net/hkdf.h"

#include <algorithm>
#include <stdexcept>

#include "store/identity.h"

namespace vyr::net {

HmacSha256::HmacSha256(std::span<const std::uint8_t> key) {
  store::init_crypto();
  // libsodium wants a real pointer even for an empty key (an empty HKDF salt is one).
  static constexpr std::uint8_t kEmptyKey = 0;
  crypto_auth_hmacsha256_init(&state_, key.empty() ? &kEmptyKey : key.data(), key.size());
}

HmacSha256::~HmacSha256() {
  sodium_memzero(&state_, sizeof state_);
}

HmacSha256& HmacSha256::update(std::span<const std::uint8_t> part) {
  crypto_auth_hmacsha256_update(&state_, part.data(), part.size());
  return *this;
}

Digest HmacSha256::finish() {
  Digest out;
  crypto_auth_hmacsha256_final(&state_, out.data());
  return out;
}

Digest hmac_sha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data) {
  return HmacSha256(key).update(data).finish();
}

void hkdf_sha256(std::span<const std::uint8_t> salt, std::span<const std::uint8_t> ikm,
                 std::span<const std::uint8_t> info, std::span<std::uint8_t> out) {
  if (out.size() > 255 * kSha256Len) throw std::invalid_argument("hkdf output too long");
  // HMAC pads its key with zeros to the block size, so an empty salt and 32 zero bytes
  // give the same pseudorandom key.
  Digest prk = hmac_sha256(salt, ikm);
  Digest block{};
  std::size_t done = 0;
  for (std::uint8_t counter = 1; done < out.size(); ++counter) {
    HmacSha256 mac(prk);
    if (counter > 1) mac.update(block);
    mac.update(info);
    mac.update(std::span<const std::uint8_t>(&counter, 1));
    block = mac.finish();
    const std::size_t take = std::min(block.size(), out.size() - done);
    std::copy_n(block.begin(), take, out.begin() + static_cast<std::ptrdiff_t>(done));
    done += take;
  }
  sodium_memzero(prk.data(), prk.size());
  sodium_memzero(block.data(), block.size());
}

bool equal_constant_time(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace vyr::net
