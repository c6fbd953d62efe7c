/*
 * Keeps a map from peer key to a JSON address and saves it only when a value really changes.
 * record_peer_addr loads the store, lets insert compare the new value with the old one through
 * same_json_value, and stops there if they are equal. The comparison recurses through arrays and
 * objects and treats integers and floating-point numbers as different kinds.
 */
#include "store/peeraddrs.h"

#include "store/store_json.h"

namespace vyr::store {

const RecordSpec& record_spec(std::type_identity<PeerAddrStore>) {
  static const FieldSpec fields[] = {
      field<&PeerAddrStore::addrs>("addrs", FieldRead::Defaulted),
  };
  static const RecordSpec layout{"PeerAddrStore", fields};
  return layout;
}

namespace {

// Inside "addrs" a repeated key keeps its last value, as the JSON layer does.
const KeyRule& store_rule() {
  static const RecordKeyRule store(record_spec(std::type_identity<PeerAddrStore>{}));
  return store.rule();
}

bool is_integer(const Json& v) {
  return v.is_number_integer();
}  // signed or unsigned

// The signs are compared first because a signed -1 read as unsigned would equal
// 18446744073709551615. Once both are known to be non-negative, the unsigned reading holds either
// storage form, so a signed 5 equals an unsigned 5.
bool same_integer(const Json& a, const Json& b) {
  bool a_negative = a.is_number_unsigned() ? false : a.get<std::int64_t>() < 0;
  bool b_negative = b.is_number_unsigned() ? false : b.get<std::int64_t>() < 0;
  if (a_negative != b_negative) return false;
  if (a_negative) return a.get<std::int64_t>() == b.get<std::int64_t>();
  return a.get<std::uint64_t>() == b.get<std::uint64_t>();
}

bool same_object(const Json& a, const Json& b) {
  // With equal sizes and unique keys, finding each member of `a` in `b` is enough; no second pass
  // from `b` is needed.
  if (a.size() != b.size()) return false;
  for (const auto& [key, value] : a.items()) {
    auto other = b.find(key);
    if (other == b.end() || !same_json_value(value, *other)) return false;
  }
  return true;
}

}  // namespace

bool same_json_value(const Json& a, const Json& b) {
  // This must precede the type test below, which would call a signed and an unsigned 5 different.
  if (is_integer(a) || is_integer(b)) return is_integer(a) && is_integer(b) && same_integer(a, b);
  if (a.is_number_float() || b.is_number_float()) {
    return a.is_number_float() && b.is_number_float() && a.get<double>() == b.get<double>();
  }
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case Json::value_t::array: {
      if (a.size() != b.size()) return false;
      for (std::size_t i = 0; i < a.size(); ++i) {
        if (!same_json_value(a[i], b[i])) return false;
      }
      return true;
    }
    case Json::value_t::object:
      return same_object(a, b);
    default:
      // Strings, booleans and null end up here, already known to share a type.
      return a == b;
  }
}

PeerAddrStore PeerAddrStore::load_from(const Path& path) {
  return load_store<PeerAddrStore>(path, store_rule());
}

bool PeerAddrStore::insert(std::string_view key, Json value) {
  auto known = addrs.find(std::string(key));
  if (known != addrs.end() && same_json_value(known->second, value)) return false;
  addrs.insert_or_assign(std::string(key), std::move(value));
  return true;
}

Status PeerAddrStore::save_to(const Path& path) const {
  return save_store(*this, path, store_rule());
}

Status record_peer_addr(const Path& path, std::string_view key, Json value) {
  PeerAddrStore store = PeerAddrStore::load_from(path);
  // An unchanged address counts as success, and the file is not written.
  if (!store.insert(key, std::move(value))) return {};
  return store.save_to(path);
}

}  // namespace vyr::store
