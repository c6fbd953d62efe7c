/*
 * Maps the list of subnets to and from its JSON file and edits it in memory. The two layouts name
 * the JSON fields, and the key rule made from them serves both load and save, so a save judges the
 * file already there just as a load would. `create` changes only the list: its caller must save
 * afterwards and hold `identity_store_lock()` from the load to the save.
 */
#include "store/subnet.h"

#include <fmt/format.h>

#include "base/hex.h"
#include "store/epoch.h"
#include "store/store_json.h"

namespace vyr::store {

// Field order counts: the key rule matches a record in array form by position, so moving a field
// changes which value each rule applies to.
const RecordSpec& record_spec(std::type_identity<SubnetRecord>) {
  static const FieldSpec fields[] = {
      field<&SubnetRecord::name>("name", FieldRead::Required),
      field<&SubnetRecord::seed_hex>("seed_hex", FieldRead::Required),
      field<&SubnetRecord::epoch>("epoch", FieldRead::Required),
      field<&SubnetRecord::prev_seed_hex>("prev_seed_hex", FieldRead::Optional,
                                          FieldWrite::OmitWhenNone),
      field<&SubnetRecord::user>("user", FieldRead::Optional, FieldWrite::OmitWhenNone),
      field<&SubnetRecord::created>("created", FieldRead::Required),
      field<&SubnetRecord::hide_new_endpoints>("hide_new_endpoints", FieldRead::Defaulted),
  };
  static const RecordSpec layout{"SubnetRecord", fields};
  return layout;
}

const RecordSpec& record_spec(std::type_identity<SubnetStore>) {
  static const FieldSpec fields[] = {
      field<&SubnetStore::subnets>("subnets", FieldRead::Defaulted),
  };
  static const RecordSpec layout{"SubnetStore", fields};
  return layout;
}

namespace {

// Built from the inside out: the record's rule, a list whose elements follow it, then the store's
// rule with that list under `subnets`. They are statics because each points into the one before. A
// second `epoch` in one subnet object is thus refused, while two subnets may each have one.
const KeyRule& store_rule() {
  static const RecordKeyRule record(record_spec(std::type_identity<SubnetRecord>{}));
  static const KeyRule record_list{{}, &record.rule()};
  static const RecordKeyRule store(record_spec(std::type_identity<SubnetStore>{}),
                                   {{"subnets", &record_list}});
  return store.rule();
}

SubnetStoreError io_error(std::string message) {
  return SubnetStoreError{SubnetStoreErrorKind::Io, std::move(message)};
}

}  // namespace

std::string SubnetStoreError::display() const {
  switch (kind) {
    case SubnetStoreErrorKind::AlreadyExists:
      return fmt::format("subnet already exists: {}", text);
    case SubnetStoreErrorKind::NotFound:
      return fmt::format("subnet not found: {}", text);
    case SubnetStoreErrorKind::Io:
      return fmt::format("subnet store io: {}", text);
  }
  return text;
}

SubnetStore SubnetStore::load_from(const Path& path) {
  return load_store<SubnetStore>(path, store_rule());
}

SubnetStore SubnetStore::load() {
  auto path = subnet_path();
  if (!path) return SubnetStore{};
  return load_from(*path);
}

std::expected<void, SubnetStoreError> SubnetStore::save_to(const Path& path) const {
  if (auto saved = save_store(*this, path, store_rule()); !saved) {
    return std::unexpected(io_error(saved.error().text()));
  }
  return {};
}

std::expected<void, SubnetStoreError> SubnetStore::save() const {
  auto path = subnet_path();
  // `load` turns a missing path into an empty store, but here it must be an error, or the caller
  // would believe its change was kept.
  if (!path) return std::unexpected(io_error(path.error().text()));
  return save_to(*path);
}

// Compares exact bytes, so "Home" and "home" are two different subnets.
bool SubnetStore::contains(std::string_view name) const {
  for (const SubnetRecord& record : subnets) {
    if (record.name == name) return true;
  }
  return false;
}

std::expected<SubnetRecord*, SubnetStoreError> SubnetStore::create(
    std::string_view name, std::span<const std::uint8_t, kSeedLen> seed, std::uint64_t epoch) {
  if (contains(name)) {
    return std::unexpected(
        SubnetStoreError{SubnetStoreErrorKind::AlreadyExists, std::string(name)});
  }
  // Fields not named here keep their defaults: `prev_seed_hex` and `user` stay none and are left
  // out of the file, and `hide_new_endpoints` is false. A 20-byte seed becomes 40 digits.
  subnets.push_back(SubnetRecord{
      .name = std::string(name),
      .seed_hex = seed_hex_of(seed),
      .epoch = epoch,
      .created = unix_secs_text(),
  });
  return &subnets.back();
}

std::string seed_hex_of(std::span<const std::uint8_t> bytes) {
  return hex_lower(bytes);
}

std::string unix_secs_text_at(std::chrono::system_clock::time_point now) {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  // The sign is tested before the cast, since -5 as an unsigned value would be
  // 18446744073709551611. The seconds were cut toward zero, so 1.9 s gives "1".
  return decimal_text(secs > 0 ? static_cast<std::uint64_t>(secs) : 0);
}

std::string unix_secs_text() {
  return unix_secs_text_at(std::chrono::system_clock::now());
}

}  // namespace vyr::store
