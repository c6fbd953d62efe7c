// The last known network address of each peer, keyed by its public key text, kept in
// identity/peer-addrs.json. A recording rewrites the file only when an address changes.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "base/io_error.h"
#include "base/record.h"
#include "store/nidet.h"

namespace vyr::store {

struct PeerAddrStore {
  std::map<std::string, Json> addrs;  // ascending byte order of the keys

  // The empty store when the file is missing, unreadable, not UTF-8 or not a store.
  static PeerAddrStore load_from(const Path& path);
  // Whether the store changed: an equal value already there leaves it as it was.
  bool insert(std::string_view key, Json value);
  Status save_to(const Path& path) const;
};

const RecordSpec& record_spec(std::type_identity<PeerAddrStore>);

// Loads, inserts, and saves only when the insert changed something.
Status record_peer_addr(const Path& path, std::string_view key, Json value);

// JSON value equality where 1 and 1.0 differ and object members may come in any order.
bool same_json_value(const Json& a, const Json& b);

}  // namespace vyr::store
