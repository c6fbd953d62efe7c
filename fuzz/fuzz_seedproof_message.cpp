// A seed-proof message body from a peer. Every encoding is canonical, so a body that
// decodes must be exactly the encoding of what it decoded to.
#include <cstddef>
#include <cstdint>
#include <span>

#include "check.h"
#include "net/seedproof.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> body(data, size);
  auto message = vyr::net::decode_seedproof_message(body);
  if (!message) return 0;
  const vyr::Bytes again = vyr::net::encode_seedproof_message(*message);
  vyr::fuzz::check(std::equal(again.begin(), again.end(), body.begin(), body.end()),
                   "re-encoding a decoded message gives the same body");
  if (const auto* proofs = std::get_if<vyr::net::SeedProofProofs>(&*message)) {
    vyr::fuzz::check(proofs->entries.size() <= vyr::net::kMaxProofEntries, "at most 2 proofs");
  }
  return 0;
}
