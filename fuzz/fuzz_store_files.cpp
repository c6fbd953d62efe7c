// A store file or a seat's info.json as another process (or a damaged disk) left it: the
// first byte picks the file, the rest is its content. Loading never throws; a lenient load
// gives a store that saves and loads back unchanged; info.json that reads writes back to
// text that reads to the same record, and an edit of one key carries every other through.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <iterator>
#include <string_view>

#include "check.h"
#include "scratch_file.h"
#include "store/info.h"
#include "store/peeraddrs.h"
#include "store/roster.h"
#include "store/subnet.h"

namespace {

namespace store = vyr::store;
using vyr::fuzz::check;

// Reads the same content twice, through the seat's file and straight from the text, and holds the
// two results against each other before trying the write and edit paths.
void check_info(std::string_view content) {
  const store::Path seat = vyr::fuzz::scratch().path() / "seat";
  std::filesystem::create_directory(seat);
  vyr::fuzz::write_file(seat / store::kInfoFileName, content);
  auto info = store::read_info(seat);
  auto parsed = store::parse_info(content);
  // Both readers must agree on success or refusal, which is why the code below tests only `info`
  // before it uses either `parsed.error()` or `*parsed`.
  check(info.has_value() == parsed.has_value(), "the file reads as its text parses");
  if (!info) {
    check(!parsed.error().empty(), "a refused info.json says why");
    check(!store::set_viewer_count(seat, 3).has_value(), "an unreadable info.json is not edited");
    return;
  }
  check(*info == *parsed, "the file gives its text's record");
  auto text = store::info_text(*info);
  check(text.has_value(), "a record read writes");
  auto back = store::parse_info(*text);
  check(back.has_value() && *back == *info, "its text reads back to the same record");

  check(store::set_viewer_count(seat, 3).has_value(), "a readable info.json is edited");
  auto edited = store::read_info(seat);
  check(edited.has_value(), "the edited file reads");
  // Built from the record read before the edit, so a key lost or altered by `set_viewer_count`
  // shows up as a difference. With a count of 1 on file, only that field may differ afterwards, as
  // 3.
  store::InfoJson expected = *info;
  expected.viewer_count = 3;
  check(*edited == expected, "the edit changes its key and carries the rest through");
}

// Callers spell out `Store` because a lambda does not convert to a function pointer while the
// template argument is still being deduced.
template <class Store>
void check_reload(const Store& loaded, bool (*same)(const Store&, const Store&)) {
  // Nothing here creates the `saved` folder, so the save has to cope with a missing parent
  // directory.
  const store::Path saved = vyr::fuzz::scratch().path() / "saved" / "store.json";
  check(loaded.save_to(saved).has_value(), "a loaded store saves");
  check(same(Store::load_from(saved), loaded), "a saved store loads back unchanged");
}

void check_subnets(std::string_view content) {
  const store::Path path = vyr::fuzz::scratch().path() / "subnet.json";
  vyr::fuzz::write_file(path, content);
  check_reload<store::SubnetStore>(store::SubnetStore::load_from(path),
                                   [](const store::SubnetStore& a, const store::SubnetStore& b) {
                                     return a.subnets == b.subnets;
                                   });
}

void check_roster(std::string_view content) {
  const store::Path path = vyr::fuzz::scratch().path() / "roster.json";
  vyr::fuzz::write_file(path, content);
  check_reload<store::RosterStore>(store::RosterStore::load_from(path),
                                   [](const store::RosterStore& a, const store::RosterStore& b) {
                                     return a.members == b.members && a.tombstones == b.tombstones;
                                   });
}

void check_peer_addrs(std::string_view content) {
  const store::Path path = vyr::fuzz::scratch().path() / "peer-addrs.json";
  vyr::fuzz::write_file(path, content);
  const store::PeerAddrStore loaded = store::PeerAddrStore::load_from(path);
  for (const auto& [key, value] : loaded.addrs) {
    auto copy = vyr::parse_json(value.dump());
    // Compared in both directions, so a comparison that depends on the order of its arguments is
    // caught as well.
    check(copy.has_value() && store::same_json_value(value, *copy) &&
              store::same_json_value(*copy, value),
          "an address is the same value as its own text's");
  }
  check_reload<store::PeerAddrStore>(
      loaded, [](const store::PeerAddrStore& a, const store::PeerAddrStore& b) {
        return a.addrs == b.addrs;
      });
}

using Checker = void (*)(std::string_view);
// The position decides which first bytes reach a checker: byte 6 gives 6 % 4 = 2, the roster.
// Reordering or adding entries changes what existing inputs exercise.
constexpr Checker kCheckers[] = {check_info, check_subnets, check_roster, check_peer_addrs};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // Clearing at the start also covers a previous input that returned early from its checker.
  vyr::fuzz::scratch().clear();
  // The size test above keeps `size - 1` from wrapping; a one-byte input gives empty content,
  // which is still written and loaded as an empty file.
  const std::string_view content(reinterpret_cast<const char*>(data + 1), size - 1);
  try {
    kCheckers[data[0] % std::size(kCheckers)](content);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "exception: %s\n", error.what());
    check(false, "no exception escapes a store load");
  }
  return 0;
}
