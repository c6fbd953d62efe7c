#include "store/epoch.h"

#include "base/env.h"
#include "base/text.h"
#include "base/unicode.h"
#include "platform/computer_name.h"
#include "store/atomic.h"

namespace vyr::store {

namespace {

constexpr const char* kComputerNameVar = "COMPUTERNAME";

std::optional<std::string> trimmed_name(std::string_view raw) {
  if (!is_valid_utf8(raw)) return std::nullopt;
  std::string_view name = trim_unicode(raw);
  if (name.empty()) return std::nullopt;
  return std::string(name);
}

}  // namespace

std::optional<std::string> host_name() {
  // A set variable decides, even when blank; only an unset one defers to the system,
  // which Windows always sets and POSIX systems rarely do.
  if (auto set = env_var_os(kComputerNameVar)) return trimmed_name(*set);
  if (auto node = platform::node_name()) return trimmed_name(*node);
  return std::nullopt;
}

EpochCounter EpochCounter::load_from(const Path& path) {
  auto text = read_text_file(path);
  if (!text) return EpochCounter(path, 0);
  return EpochCounter(path, parse_u64(trim_unicode(*text)).value_or(0));
}

EpochCounter load_epoch() {
  auto path = epoch_path();
  if (!path) return EpochCounter{};
  return EpochCounter::load_from(*path);
}

std::string decimal_text(std::uint64_t n) {
  return std::to_string(n);
}

}  // namespace vyr::store
