// A sync-phase body from a peer: the first byte picks the decoder (even: roster snapshot,
// odd: seed-update list), the rest is the body. Seed-update lists are canonical, so one
// that decodes re-encodes to the same bytes. A snapshot's addresses may be written in any
// JSON spelling, so for it the check is that its own encoding decodes back to the same
// lists.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

#include "check.h"
#include "net/sync.h"

namespace {

void snapshot(std::span<const std::uint8_t> body) {
  auto decoded = vyr::net::decode_roster_snapshot(body);
  if (!decoded) return;
  const vyr::Bytes again = vyr::net::encode_roster_snapshot(decoded->members, decoded->tombstones);
  const bool any_address = std::ranges::any_of(
      decoded->members, [](const vyr::store::RosterEntry& m) { return m.address.has_value(); });
  if (!any_address) {
    vyr::fuzz::check(std::ranges::equal(again, body),
                     "a snapshot without addresses re-encodes as it was");
  }
  auto twice = vyr::net::decode_roster_snapshot(again);
  vyr::fuzz::check(twice.has_value(), "a decoded snapshot's encoding decodes");
  vyr::fuzz::check(*twice == *decoded, "a decoded snapshot's encoding decodes to the same lists");
}

void entries(std::span<const std::uint8_t> body) {
  auto decoded = vyr::net::decode_entry_list(body);
  if (!decoded) return;
  const vyr::Bytes again = vyr::net::encode_entry_list(*decoded);
  vyr::fuzz::check(std::ranges::equal(again, body),
                   "a decoded seed-update list re-encodes as it was");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::span<const std::uint8_t> body(data + 1, size - 1);
  if (data[0] % 2 == 0) {
    snapshot(body);
  } else {
    entries(body);
  }
  return 0;
}
