#include "store/machineid.h"

#include <sodium.h>

#include <array>

#include "base/bytes.h"
#include "base/hex.h"
#include "base/unicode.h"
#include "platform/machine_guid.h"
#include "store/atomic.h"
#include "store/identity.h"

namespace vyr::store {

namespace {

// A fresh value: the text of a new public key. The signing key's destructor wipes the
// secret half, which is never stored.
std::string new_machine_value() {
  SigningKey key = generate_signing_key();
  return pubkey_hex(verifying_key_of(key));
}

}  // namespace

std::string hex_encode(std::span<const std::uint8_t> bytes) {
  return hex_lower(bytes);
}

std::string sha256_hex(std::span<const std::uint8_t> bytes) {
  init_crypto();
  std::array<std::uint8_t, crypto_hash_sha256_BYTES> digest{};
  crypto_hash_sha256(digest.data(), bytes.data(), bytes.size());
  return hex_encode(digest);
}

std::string hash_machine_id(std::string_view value) {
  std::string input(kMachineIdLabel);
  input += trim_unicode(value);
  return sha256_hex(as_bytes(input));
}

std::optional<std::string> machine_guid() {
  return platform::machine_guid();
}

std::optional<std::string> persisted_machine_id_at(const Path& identity_folder) {
  const Path path = identity_folder / kMachineIdFileName;
  if (auto text = read_text_file(path)) {
    std::string_view kept = trim_unicode(*text);
    if (!kept.empty()) return std::string(kept);
  }
  std::string value = new_machine_value();
  // A folder that cannot be made shows up as the write's failure just below.
  (void)create_dir_all(identity_folder, Access::Private);
  if (!atomic_write(path, value, Access::Private)) return std::nullopt;
  return value;
}

std::optional<std::string> persisted_machine_id() {
  auto folder = identity_dir();
  if (!folder) return std::nullopt;
  return persisted_machine_id_at(*folder);
}

std::optional<std::string> machine_id_from(const GuidSource& guid) {
  std::optional<std::string> value = guid();
  if (!value) value = persisted_machine_id();
  if (!value) return std::nullopt;
  return hash_machine_id(*value);
}

std::optional<std::string> machine_id() {
  return machine_id_from(&machine_guid);
}

}  // namespace vyr::store
