/*
 * Loads the host's signing key from its hex text, or generates one when the file is absent. An
 * existing file goes through `decode_key`, which yields a key or an InvalidData error. Otherwise
 * the folder is made first, then the key is generated and its hex written, and the key is returned
 * only after that write succeeds, so a caller never runs under an identity that was not stored.
 */
#include "nethost/node_key.h"

#include <array>
#include <string>

#include <fmt/format.h>

#include "base/hex.h"
#include "platform/file_io.h"
#include "store/atomic.h"

namespace vyr::nethost {

namespace {

// Drops trailing newlines and carriage returns first, so the newline added on writing and a CRLF
// ending both parse; a trailing space stays in the text.
Result<store::SigningKey> decode_key(const store::Path& path, std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  std::array<std::uint8_t, store::kKeyLen> secret{};
  if (!parse_hex_into(text, secret)) {
    return fail(ErrorKind::InvalidData, fmt::format("node key {} is not {} hexadecimal characters",
                                                    path.string(), 2 * store::kKeyLen));
  }
  store::SigningKey key = store::signing_key_from_bytes(secret);
  secret.fill(0);
  return key;
}

}  // namespace

Result<store::SigningKey> load_or_create_node_key(const store::Path& identity_folder) {
  const store::Path path = identity_folder / kNodeKeyFileName;
  auto text = platform::read_file(path);
  if (text) {
    auto key = decode_key(path, *text);
    std::fill(text->begin(), text->end(), '\0');
    return key;
  }
  // Only NotFound leads on to creation; a denied permission, for example, returns here before
  // anything is written.
  if (text.error().kind != ErrorKind::NotFound) {
    return fail(text.error().kind,
                fmt::format("node key {} cannot be read: {}", path.string(), text.error().text()));
  }
  if (auto made = store::create_dir_all(identity_folder, platform::Access::Private); !made) {
    return std::unexpected(made.error());
  }
  store::SigningKey key = store::generate_signing_key();
  store::KeyBytes secret = store::signing_key_bytes(key);
  std::string hex = hex_lower(secret) + "\n";
  secret.fill(0);
  auto written = store::atomic_write(path, hex, platform::Access::Private);
  std::fill(hex.begin(), hex.end(), '\0');
  if (!written) {
    return fail(written.error().kind, fmt::format("node key {} cannot be written: {}",
                                                  path.string(), written.error().text()));
  }
  return key;
}

}  // namespace vyr::nethost
