// The subnets this machine has joined, each with its shared seed and epoch, kept in
// identity/subnet.json. Nothing stays in memory between uses: load, change, save.
//
// The file holds seeds in the clear, so it is written owner-only in an owner-only folder.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/record.h"
#include "store/nidet.h"

namespace vyr::store {

inline constexpr std::size_t kSeedLen = 20;

struct SubnetRecord {
  std::string name;
  std::string seed_hex;
  std::uint64_t epoch = 0;
  std::optional<std::string> prev_seed_hex;  // carried through, never set here
  std::optional<std::string> user;           // carried through, never set here
  std::string created;                       // decimal Unix seconds
  bool hide_new_endpoints = false;           // carried through, never set here
  friend bool operator==(const SubnetRecord&, const SubnetRecord&) = default;
};

enum class SubnetStoreErrorKind { AlreadyExists, NotFound, Io };

struct SubnetStoreError {
  SubnetStoreErrorKind kind = SubnetStoreErrorKind::Io;
  std::string text;  // the subnet name, or the failed operation's message
  std::string display() const;
};

struct SubnetStore {
  std::vector<SubnetRecord> subnets;

  // The empty store when the file is missing or unusable, or there is no home directory.
  static SubnetStore load();
  static SubnetStore load_from(const Path& path);
  std::expected<void, SubnetStoreError> save() const;
  std::expected<void, SubnetStoreError> save_to(const Path& path) const;

  // Appends a record (not saved); AlreadyExists when the name is taken. The pointer is
  // into `subnets` and lasts until the list next changes.
  std::expected<SubnetRecord*, SubnetStoreError> create(
      std::string_view name, std::span<const std::uint8_t, kSeedLen> seed, std::uint64_t epoch);
  bool contains(std::string_view name) const;
};

const RecordSpec& record_spec(std::type_identity<SubnetRecord>);
const RecordSpec& record_spec(std::type_identity<SubnetStore>);

// Two lower-case hexadecimal digits per byte.
std::string seed_hex_of(std::span<const std::uint8_t> bytes);
// Whole seconds since 1970 in decimal; "0" for a clock set before 1970.
std::string unix_secs_text();
std::string unix_secs_text_at(std::chrono::system_clock::time_point now);

}  // namespace vyr::store
